# Sourced by scripts/test: each stage's tests, and the ones that needed a second or third try named
# where every log shows them, not only in CTest's long output.
#   ctest_stage STAGE TREE ARGS...  runs the tests of build tree TREE at $jobs (the caller's) with
#                                   ARGS, CTest's output also written to TREE/ctest.log; then says
#                                   which tests failed a try and passed a later one, with the try
#                                   that failed and the first line of its output that tells the
#                                   failure (ctest_retries.py), or that none did, and adds that to
#                                   $retries_seen; returns CTest's status
#   all_retries                     what every stage said so far, together (nothing when no stage
#                                   ran its tests)
# shellcheck shell=bash

ctest_retries_py=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ctest_retries.py

ctest_stage() {
  local stage=$1 dir=$2 rc=0
  shift 2
  local log=$dir/ctest.log
  rm -f "$log"
  ctest --test-dir "$dir" -j"$jobs" "$@" --output-log "$log" || rc=$?
  mkdir -p "$(dirname "$retries_seen")"
  if [ -f "$log" ]; then
    python3 "$ctest_retries_py" "$stage" "$log" | tee -a "$retries_seen" ||
      echo "test: the retries of $stage could not be read from $log"
  else
    echo "test: $stage left no test log ($log)" | tee -a "$retries_seen"
  fi
  return "$rc"
}

all_retries() {
  [ -f "$retries_seen" ] || return 0
  if grep -q '^test: retried in ' "$retries_seen"; then
    echo "test: the tests that needed a retry in this run:"
    grep '^test: retried in ' "$retries_seen"
  else
    echo "test: no test needed a retry in this run"
  fi
}

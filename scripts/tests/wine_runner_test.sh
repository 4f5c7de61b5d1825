#!/usr/bin/env bash
# The wine runner's first start in a new prefix, and its server's end:
#   wine_runner_test.sh RUNNER DIR
# Two programs started side by side through RUNNER (scripts/lib/windows_wine.sh) in a new prefix
# under DIR both run; the prefix gets one set of system processes (one services.exe); and once
# they have ended, the server and every process of the prefix are gone within a minute of the
# persistence asked for (5 s).
set -euo pipefail
runner=$1 dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$dir/prefix
rm -rf "$prefix"
mkdir -p "$dir"
export TOVI_WINEPREFIX=$prefix TOVI_WINE_PERSIST=5

# The processes whose environment names this prefix (wine's own and the programs).
prefix_processes() {
  local p
  for p in $(pgrep -f 'wineserver|\.exe' || true); do
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      ps -o pid=,args= -p "$p" || true
    fi
  done
}

bash "$runner" cmd /c exit 0 & a=$!
bash "$runner" cmd /c exit 3 & b=$!
rc_a=0 rc_b=0
wait "$a" || rc_a=$?
wait "$b" || rc_b=$?
[ "$rc_a" = 0 ] || fail "the first program ended with status $rc_a"
[ "$rc_b" = 3 ] || fail "the second program ended with status $rc_b, not its own 3"
running=$(prefix_processes)
echo "$running"
services=$(grep -c 'services\.exe' <<<"$running" || true)
[ "$services" = 1 ] || fail "$services copies of services.exe run in the new prefix"
for _ in $(seq 65); do
  if [ -z "$(prefix_processes)" ]; then
    echo "the prefix's server and processes ended"
    rm -rf "$prefix"  # 700 MB
    exit 0
  fi
  sleep 1
done
prefix_processes
fail "the prefix's server and processes still run a minute after its last program"

#!/usr/bin/env bash
# Writes the MCAP corpus and reads it back with @mcap/core.
#   mcap_reader_test.sh <mcap_corpus program> <work dir> [reader script, mcap_read.mjs by default]
# TOVI_TEST_RUNNER: a program the corpus program runs through (scripts/lib/windows_wine.sh for the
# Windows build); the reader runs on the build machine.
# The npm packages are installed into <work dir>/node when missing; the test is skipped (exit 77)
# only when npm cannot reach the registry.
set -euo pipefail
corpus_exe=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
reader=${3:-$here/mcap_read.mjs}
node_dir=$work/node
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "mcap reader: node and npm are not installed (scripts/setup --test installs them)" >&2
  exit 1
fi
if [ ! -d "$node_dir/node_modules/@mcap/core" ] || [ ! -d "$node_dir/node_modules/@mcap/support" ]; then
  mkdir -p "$node_dir"
  [ -f "$node_dir/package.json" ] || echo '{"private":true,"type":"module"}' > "$node_dir/package.json"
  if ! (cd "$node_dir" && timeout 240 npm install --no-audit --no-fund --ignore-scripts @mcap/core@2 @mcap/support@1 >"$node_dir/npm.log" 2>&1); then
    if grep -qiE 'ENOTFOUND|ECONNREFUSED|ETIMEDOUT|EAI_AGAIN|network|ECONNRESET' "$node_dir/npm.log"; then
      echo "SKIPPED: npm cannot reach the registry to install @mcap/core and @mcap/support" >&2
      tail -5 "$node_dir/npm.log" >&2
      exit 77
    fi
    cat "$node_dir/npm.log" >&2
    exit 1
  fi
fi
files=$work/files
rm -rf "$files"
runner=()
[ -n "${TOVI_TEST_RUNNER:-}" ] && runner=("$TOVI_TEST_RUNNER")
"${runner[@]}" "$corpus_exe" "$files"
# Bare imports resolve beside the script, so it runs from the directory that holds node_modules.
cp "$reader" "$node_dir/$(basename "$reader")"
node "$node_dir/$(basename "$reader")" "$files"

#!/usr/bin/env bash
# The shared object names no directory of the machine that built it.
#   no_build_paths.sh <library> <source-dir> <build-dir>
set -euo pipefail
lib=$1
found=0
for dir in "$2" "$3"; do
  if strings -a "$lib" | grep -F -- "$dir" | head -n 5 | grep .; then
    echo "FAIL: $lib contains $dir" >&2
    found=1
  fi
done
exit "$found"

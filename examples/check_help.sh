#!/usr/bin/env bash
# An example program answers --help with its usage on standard output and exit status 0,
# without trying to reach anything.
#   check_help.sh <program>
set -euo pipefail
out=$(timeout 10 "$1" --help)
grep -q '^usage: ' <<<"$out" || { echo "FAIL: $1 --help printed: $out" >&2; exit 1; }

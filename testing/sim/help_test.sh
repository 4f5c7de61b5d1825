#!/usr/bin/env bash
# tovi-sim --help names every option its three kinds of device accept (each option the parsers in
# src/main.cpp, src/zenoh_sim.cpp and src/hand2_sim.cpp compare an argument with), on standard
# output with exit status 0, also after --zenoh or --hand2; an unknown option still fails.
#   help_test.sh <tovi-sim> <testing/sim source dir>
set -euo pipefail
sim=$1
src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

help=$(timeout 10 "$sim" --help) || fail "tovi-sim --help ended with status $?"
grep -q '^usage: tovi-sim' <<<"$help" || fail "no usage line in: $help"
for mode in --zenoh --hand2; do
  out=$(timeout 10 "$sim" "$mode" --help) || fail "tovi-sim $mode --help ended with status $?"
  [ "$out" = "$help" ] || fail "tovi-sim $mode --help printed another text: $out"
done

options=$(grep -ohE 'a == "--[a-z0-9-]+"' "$src/src/main.cpp" "$src/src/zenoh_sim.cpp" "$src/src/hand2_sim.cpp" |
  sed -E 's/.*"(--[a-z0-9-]+)"/\1/' | sort -u)
[ "$(wc -l <<<"$options")" -ge 30 ] || fail "found only these options in the sources: $options"
missing=()
for o in $options; do
  # An option's own line ("  --rate HZ  ..."), or a usage line's kind ("tovi-sim --zenoh ...").
  grep -qE -- "^( +|usage: tovi-sim | +tovi-sim )$o(,| |$)" <<<"$help" || missing+=("$o")
done
[ "${#missing[@]}" -eq 0 ] || fail "tovi-sim --help does not list: ${missing[*]}"

rc=0
timeout 10 "$sim" --no-such-option >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "an unknown option ended with status $rc, not 2"
echo "tovi-sim --help lists all $(wc -l <<<"$options") options"

#!/usr/bin/env bash
# The second-generation hand host against the simulated hand: joints enabled, gains and mode
# set, commands streamed, the hand disabled.
#   demo_test.sh <tovi-sim> <tovi_example_c_hand2>
set -euo pipefail
log=$(mktemp)
home=$(mktemp -d)
"$1" --hand2 --serial H2CDEMO000000001 >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$log" "$home"' EXIT
address=""
for _ in $(seq 1 200); do
  address=$(sed -n 's/^udp \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$log")
  [ -n "$address" ] && break
  sleep 0.05
done
[ -n "$address" ] || { cat "$log"; echo "FAIL: tovi-sim reported no address" >&2; exit 1; }
out=$(HOME="$home" "$2" "$address" --frames 20)
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -qx "connected to $address" <<<"$out" || fail "not connected"
grep -qx 'enabled thumb_S1 thumb_S2 thumb_S3 thumb_S4' <<<"$out" || fail "joints not enabled"
grep -qx 'gains kp 2.5 kd 0.125, control mode 1' <<<"$out" || fail "gains or mode not set"
grep -qx 'sent 20 joint command frames' <<<"$out" || fail "commands not sent"
grep -qx 'disabled' <<<"$out" || fail "not disabled"

#!/usr/bin/env bash
# The second-generation hand host against the simulated hand: joints enabled, gains and mode
# set, commands streamed, the hand disabled.
#   demo_test.sh <tovi-sim> <tovi_example_c_hand2>
set -euo pipefail
# Zenoh multicast scouting on the loopback interface, in a group of this run's own.
. "$(dirname "$0")/../test_scouting.sh"
. "$(dirname "$0")/../sim_address.sh"
home=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$sim_log" "$home"' EXIT
start_sim "$1" --hand2 --serial H2CDEMO000000001
out=$(HOME="$home" "$2" "$address" --frames 20)
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -qx "connected to $address" <<<"$out" || fail "not connected"
grep -qx 'enabled thumb_S1 thumb_S2 thumb_S3 thumb_S4' <<<"$out" || fail "joints not enabled"
grep -qx 'gains kp 2.5 kd 0.125, control mode 1' <<<"$out" || fail "gains or mode not set"
grep -qx 'sent 20 joint command frames' <<<"$out" || fail "commands not sent"
grep -qx 'disabled' <<<"$out" || fail "not disabled"

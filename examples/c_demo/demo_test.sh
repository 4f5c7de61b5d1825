#!/usr/bin/env bash
# The C demo host against the simulated glove: identity (also through the glove exports),
# lists, one GET, a stream that arrives at its rate and the palm IMU as typed records.
#   demo_test.sh <tovi-sim> <tovi_example_c_demo>
set -euo pipefail
# Zenoh multicast scouting stays on the loopback interface.
export TOVI_ZENOH_SCOUTING_INTERFACE=${TOVI_ZENOH_SCOUTING_INTERFACE:-lo}
. "$(dirname "$0")/../sim_address.sh"
home=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$sim_log" "$home"' EXIT
start_sim "$1" --glove --glove-identity --serial GLVCDEMO00000001 --rate 200
out=$(HOME="$home" "$2" "$address" --seconds 1)
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q "^connected to $address as 'demo': serial GLVCDEMO00000001\$" <<<"$out" || fail "no identity"
grep -q '^  glove, model 0x0001, .*, over UDP$' <<<"$out" || fail "no device kind and transport"
grep -Eq '^[1-9][0-9]* parameters:$' <<<"$out" || fail "no parameters listed"
grep -q '^  glove/imu$' <<<"$out" || fail "the IMU topic is not listed"
grep -q '^GET glove/info/serial = ' <<<"$out" || fail "no GET"
rate=$(sed -n 's/^received \([0-9]*\) samples, \([0-9]*\) bytes, \([0-9.]*\) samples\/s$/\3/p' <<<"$out")
[ -n "$rate" ] || fail "no sample report"
awk -v r="$rate" 'BEGIN { exit !(r > 100 && r < 300) }' || fail "rate $rate samples/s, the glove sends 200"
grep -q '^  glove serial GLVCDEMO00000001, firmware 1\.2\.3, hardware 1\.4\.0$' <<<"$out" || fail "no glove identity"
typed=$(sed -n 's/^typed palm IMU: \([0-9]*\) samples, last seq [0-9]*, orientation .*$/\1/p' <<<"$out")
[ -n "$typed" ] && [ "$typed" -gt 50 ] || fail "the typed palm IMU brought ${typed:-no} samples"
grep -q '^disconnected$' <<<"$out" || fail "not disconnected"
# The stream recorded through a topic recorder, its status watched, its summary printed.
frames=$(sed -n 's/^recorded \([0-9]*\) frames in .*$/\1/p' <<<"$out")
[ -n "$frames" ] && [ "$frames" -gt 50 ] || fail "no recording summary with frames"
grep -q "^  channel [0-9]* /GLVCDEMO00000001/glove/imu: $frames messages\$" <<<"$out" || fail "no recorded channel"
grep -Eq '^  status watch: [1-9][0-9]* update\(s\), .*, told of the stop$' <<<"$out" || fail "the status watch saw no stop"

#!/usr/bin/env bash
# The link demo against the simulated glove reports the device kind by name and the IMU
# samples in units.
#   demo_test.sh <tovi-sim> <tovi_example_link_demo>
set -euo pipefail
# Zenoh multicast scouting on the loopback interface, in a group of this run's own.
. "$(dirname "$0")/../test_scouting.sh"
. "$(dirname "$0")/../sim_address.sh"
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$sim_log"' EXIT
start_sim "$1" --glove --serial GLVTEST000000001 --rate 200
out=$("$2" "$address" --seconds 1)
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q '^  glove, firmware ' <<<"$out" || fail "the device kind is not named"
! grep -qi 'device type' <<<"$out" || fail "the device kind is a number"
grep -q '^  glove/imu .* ImuData ' <<<"$out" || fail "the IMU stream's schema is not named"
units='acceleration \(0\.000, 0\.000, 9\.807\) m/s², angular velocity \(0\.000, 0\.000, 0\.500\) rad/s, orientation \(x 0\.000, y 0\.000, z 0\.[0-9]{3}, w [01]\.[0-9]{3}\)'
grep -Eq "^  first sample #[0-9]+: $units\$" <<<"$out" || fail "the first IMU sample is not shown in units"
grep -Eq "^  last sample  #[1-9][0-9]*: $units\$" <<<"$out" || fail "the last IMU sample is not shown in units"

#!/usr/bin/env bash
# The manager demo shows decoded lines of both devices: text records as they are, defmt records
# decoded with the ELF file fetched from the simulated firmware service; the glove's derived
# hand_joint_angles and tf.
#   demo_test.sh <tovi-sim> <tovi_example_manager_demo>
set -euo pipefail
# Zenoh multicast scouting stays on the loopback interface.
export TOVI_ZENOH_SCOUTING_INTERFACE=${TOVI_ZENOH_SCOUTING_INTERFACE:-lo}
out=$(bash "$(dirname "$0")/run.sh" "$1" "$2" 2)
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q '^  device log: \[text-device\] \[Info\] \[main\] boot complete$' <<<"$out" || fail "no text record decoded"
grep -q '^  device log: \[text-device\] \[Warn\] \[main\] battery at 80%$' <<<"$out" || fail "no text warning decoded"
grep -q 'Downloading ELF for DMFW v1.2.3' <<<"$out" || fail "the ELF file was not fetched"
grep -q '\[defmt-device\] ELF loaded, device log decoding enabled' <<<"$out" || fail "the ELF file was not loaded"
grep -Eq '^  device log: \[defmt-device\] \[Warn\] battery low: [0-9]+%$' <<<"$out" || fail "no defmt record decoded"
grep -q '^  device log: \[defmt-device\] \[Error\] motor 2 fault 0x1f$' <<<"$out" || fail "no defmt error decoded"
grep -Eq '^glove hand_joint_angles seq [0-9]+: thumb \[[-0-9. ]+\] conf [0-9.]+ index ' <<<"$out" || fail "no hand_joint_angles shown"
grep -Eq '^glove tf waist -> r_wrist: translation \(0\.100, -0\.150, 0\.050\) rotation ' <<<"$out" || fail "no tf shown"
# A glove without a user hand model says once that it uses the built-in one; nothing else warns.
! grep -v 'using built-in default URDF for Right$' <<<"$out" | grep -q 'WARN\|ERROR' || fail "the capture warned"

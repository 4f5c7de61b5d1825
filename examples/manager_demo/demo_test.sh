#!/usr/bin/env bash
# The manager demo shows decoded lines of both devices: text records as they are, defmt records
# decoded with the ELF file fetched from the simulated firmware service; the glove's derived
# hand_joint_angles and tf.
#   demo_test.sh <tovi-sim> <tovi_example_manager_demo>
set -euo pipefail
# Zenoh multicast scouting on the loopback interface, in a group of this run's own.
. "$(dirname "$0")/../test_scouting.sh"
# Each simulated device repeats three records (one every 250 ms): the capture goes on past its 2 s
# until it has decoded three lines of each device, so that each record is seen however late the
# capture started.
out=$(bash "$(dirname "$0")/run.sh" "$1" "$2" 2 --min-lines 3)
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
# Left out: a link's news of an answer that came late, which a busy machine (sanitizers, parallel
# tests) causes: a heartbeat not answered within its period, and a reply that came after its
# request was sent again. A device lost to missed heartbeats is told by an error, still caught.
late_answer='tovi_client::device: Heartbeat timeout \([0-9]+/[0-9]+\)$|tovi_client::message::actor: No pending request for seq='
! grep -v 'using built-in default URDF for Right$' <<<"$out" | grep -Ev "$late_answer" | grep -q 'WARN\|ERROR' ||
  fail "the capture warned"

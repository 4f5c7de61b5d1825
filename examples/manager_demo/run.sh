#!/usr/bin/env bash
# Runs the manager demo: the simulated firmware service and two simulated devices on 127.0.0.1,
# one sending text log records and one defmt records of the fixture firmware, and the host
# program connected to both by address, and a simulated right glove moving the built-in hand
# model, whose hand_joint_angles and tf the program prints once a second. The SDK's files
# (.tovi/logs, .tovi/elf) go to a temporary home that is removed afterwards. Options after the
# seconds go to the host program (e.g. --min-lines 3).
#   run.sh <tovi-sim> <tovi_example_manager_demo> [seconds [option...]]
set -euo pipefail
sim=$1
host=$2
seconds=${3:-2}
host_options=("${@:4}")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts one simulator; its first line names where it listens.
start() {
  local log=$work/$1.log
  shift
  "$sim" "$@" >"$log" 2>&1 &
  pids+=($!)
}
# The value after "$2 " in the simulator's output $1.
address_of() {
  local a=""
  for _ in $(seq 1 200); do
    a=$(sed -n "s/^$2 \\(.*\\)\$/\\1/p" "$work/$1.log" | head -n1)
    [ -n "$a" ] && { echo "$a"; return 0; }
    sleep 0.05
  done
  cat "$work/$1.log" >&2
  echo "manager demo: tovi-sim ($1) did not report its address" >&2
  return 1
}

# The defmt device's firmware type is the first four characters of its serial number.
start firmware --firmware-service DMFW:1.2.3:fw-demo
start text --serial DMTX000000000001 --device-log text
start defmt --serial DMFW000000000001 --device-log defmt
start glove --serial DMGL000000000001 --glove-hand right --hand-urdf "$repo/tovi_sdk/data/tovi_glove/right_hand.urdf"
service=$(address_of firmware firmware-service)
text=$(address_of text udp)
defmt=$(address_of defmt udp)
glove=$(address_of glove udp)
echo "manager demo: firmware service at $service, text-log device at $text, defmt-log device at $defmt, glove at $glove"
HOME=$work "$host" --firmware-service "$service" --seconds "$seconds" "${host_options[@]}" "text-device=$text" \
  "defmt-device=$defmt" --glove "glove=$glove"

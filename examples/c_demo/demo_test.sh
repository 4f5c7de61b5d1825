#!/usr/bin/env bash
# The C demo host against the simulated glove: identity (also through the glove exports),
# lists, one GET, one SET read back, a stream that arrives at its rate and the palm IMU as typed
# records, the stream recorded; with a work directory the recording is kept and read back by
# @mcap/core (tovi_sdk_c/tests/recording_read.mjs).
#   demo_test.sh <tovi-sim> <tovi_example_c_demo> [work dir]
# TOVI_EXAMPLE_RUNNER: a program the demo runs through (scripts/lib/windows_wine.sh for the
# Windows build; the simulator always runs on this machine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Zenoh multicast scouting on the loopback interface, in a group of this run's own.
. "$here/../test_scouting.sh"
. "$here/../sim_address.sh"
work=${3:-}
runner=()
[ -n "${TOVI_EXAMPLE_RUNNER:-}" ] && runner=("$TOVI_EXAMPLE_RUNNER")
home=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$sim_log" "$home"' EXIT
start_sim "$1" --glove --glove-identity --serial GLVCDEMO00000001 --rate 200
args=("$address" --seconds 1 --set glove/settings/gain 8004)
if [ -n "$work" ]; then
  rm -rf "$work/files"
  mkdir -p "$work/files"
  record=$work/files/demo.mcap
  # A Windows program is given the file's Windows name.
  if [ ${#runner[@]} -gt 0 ]; then
    record=$("${runner[@]}" winepath -w "$record" | tr -d '\r')
  fi
  args+=(--record "$record")
fi
out=$(HOME="$home" "${runner[@]}" "$2" "${args[@]}" | tr -d '\r')
echo "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q "^connected to $address as 'demo': serial GLVCDEMO00000001\$" <<<"$out" || fail "no identity"
grep -q '^  glove, model 0x0001, .*, over UDP$' <<<"$out" || fail "no device kind and transport"
grep -Eq '^[1-9][0-9]* parameters:$' <<<"$out" || fail "no parameters listed"
grep -q '^  glove/imu$' <<<"$out" || fail "the IMU topic is not listed"
grep -q '^GET glove/info/serial = ' <<<"$out" || fail "no GET"
grep -q '^SET glove/settings/gain = 8004 (2 bytes), read back equal$' <<<"$out" || fail "no SET read back"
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
channel="/GLVCDEMO00000001/glove/imu"
grep -q "^  channel [0-9]* $channel: $frames messages\$" <<<"$out" || fail "no recorded channel"
grep -Eq '^  status watch: [1-9][0-9]* update\(s\), .*, told of the stop$' <<<"$out" || fail "the status watch saw no stop"
[ -n "$work" ] || exit 0

# The recorded file, as another program reads it: every message, the file's statistics and the
# channel's count equal the summary's.
[ -s "$work/files/demo.mcap" ] || fail "no recording at $work/files/demo.mcap"
printf '{"topic":"%s","frames_written":%s,"channels":{"%s":%s}}\n' "$channel" "$frames" "$channel" "$frames" \
  >"$work/files/demo.expect.json"
node_dir=$work/node
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  fail "node and npm are not installed (scripts/setup --test installs them)"
fi
if [ ! -d "$node_dir/node_modules/@mcap/core" ] || [ ! -d "$node_dir/node_modules/@mcap/support" ]; then
  mkdir -p "$node_dir"
  [ -f "$node_dir/package.json" ] || echo '{"private":true,"type":"module"}' >"$node_dir/package.json"
  if ! (cd "$node_dir" && timeout 240 npm install --no-audit --no-fund --ignore-scripts @mcap/core@2 @mcap/support@1 >"$node_dir/npm.log" 2>&1); then
    if grep -qiE 'ENOTFOUND|ECONNREFUSED|ETIMEDOUT|EAI_AGAIN|network|ECONNRESET' "$node_dir/npm.log"; then
      echo "SKIPPED: npm cannot reach the registry to install @mcap/core and @mcap/support" >&2
      exit 77
    fi
    cat "$node_dir/npm.log" >&2
    exit 1
  fi
fi
reader=$here/../../tovi_sdk_c/tests/recording_read.mjs
cp "$reader" "$node_dir/recording_read.mjs"
node "$node_dir/recording_read.mjs" "$work/files"

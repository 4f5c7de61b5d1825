#!/usr/bin/env bash
# A device shared by one link demo and read by another process over Zenoh (as scripts/demo runs
# them): the second process names the device's kind as the first does. In a network namespace
# of its own with only lo (unshare -rn), so that the sessions' multicast scouting stays there;
# skipped (77) where none can be made.
#   share_test.sh <tovi-sim> <tovi_example_link_demo>
set -euo pipefail
if [ -z "${TOVI_SHARE_TEST_INSIDE:-}" ]; then
  unshare -rn true 2>/dev/null || { echo "SKIP: cannot make a network namespace (unshare -rn)"; exit 77; }
  TOVI_SHARE_TEST_INSIDE=1 exec unshare -rn bash "$0" "$@"
fi
ip link set lo up
export TOVI_ZENOH_SCOUTING_INTERFACE=lo
. "$(dirname "$0")/../sim_address.sh"
share_log=$(mktemp)
sharer=""
trap 'kill "$sim" $sharer 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$sim_log" "$share_log"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$share_log" >&2; exit 1; }
start_sim "$1" --glove --serial SHARE.1 --rate 200
"$2" "$address" --share --seconds 30 >"$share_log" 2>&1 &
sharer=$!
endpoint=""
for _ in $(seq 1 400); do
  endpoint=$(sed -n 's/^sharing .* at \(tcp\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$share_log")
  [ -n "$endpoint" ] && break
  kill -0 "$sharer" 2>/dev/null || fail "the sharing process ended"
  sleep 0.05
done
[ -n "$endpoint" ] || fail "the device was not shared"
grep -q '^  glove, firmware ' "$share_log" || fail "the sharing process does not name the glove"
out=$("$2" "$endpoint" --zenoh SHARE.1 --get glove/info/serial --stream glove/imu --seconds 1) || fail "the reader failed: $out"
echo "$out"
firmware=$(sed -n 's/^  glove, firmware //p' "$share_log")
grep -qx "  glove, firmware $firmware" <<<"$out" || fail "the reader does not name the shared glove as the sharer does"

# Starts tovi-sim with the given arguments in the background and sets `address` to the UDP
# address it reports, or fails. The caller's EXIT trap ends it: kill "$sim".
#   . sim_address.sh; start_sim "$1" --glove --rate 200
start_sim() {
  sim_log=$(mktemp)
  "$@" >"$sim_log" 2>&1 &
  sim=$!
  address=""
  for _ in $(seq 1 200); do
    address=$(sed -n 's/^udp \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$sim_log")
    [ -n "$address" ] && break
    sleep 0.05
  done
  [ -n "$address" ] || { cat "$sim_log"; echo "FAIL: tovi-sim reported no address" >&2; exit 1; }
}

# Sourced by the examples' tests: Zenoh multicast scouting stays on the loopback interface, in a
# group of this run's own, made from the shell's process id as the test programs' main makes
# theirs, so that tests running side by side never find each other's sessions (nor wait on
# their leases). The programs a test starts inherit the group; values already in the
# environment are kept.
#   . "$(dirname "$0")/../test_scouting.sh"
# shellcheck shell=bash
export TOVI_ZENOH_SCOUTING_INTERFACE=${TOVI_ZENOH_SCOUTING_INTERFACE:-lo}
export TOVI_ZENOH_SCOUTING_ADDRESS=${TOVI_ZENOH_SCOUTING_ADDRESS:-239.255.$((($$ >> 8) & 255)).$(($$ & 255)):$((17000 + (((($$ >> 16) & 63) << 9) | ($$ & 511))))}

# Sourced by scripts/setup: apt-get that waits while another program holds the package manager's
# lock (on a fresh Debian machine the first boot's automatic updates hold it for minutes as a rule).
#   apt_wait_run CMD...   runs CMD (an apt-get call); while it fails only because the lock is held,
#                         says so once a minute and tries again every 5 s, for at most
#                         TOVI_APT_LOCK_WAIT seconds (default 1200); then fails with what apt said
# shellcheck shell=bash

apt_wait_run() {
  local bound=${TOVI_APT_LOCK_WAIT:-1200}
  if ! [[ "$bound" =~ ^[0-9]+$ ]]; then
    echo "TOVI_APT_LOCK_WAIT must be a whole number of seconds, not '$bound'" >&2
    return 2
  fi
  local start=$SECONDS said=-1 err rc holder
  err=$(mktemp)
  while :; do
    rc=0
    "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock (directory|the administration directory)|frontend lock (was|is) locked' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    holder=$(grep -oE 'held by process [0-9]+( \([^)]*\))?' "$err" | head -n 1)
    if [ $((SECONDS - start)) -ge "$bound" ]; then
      cat "$err" >&2
      rm -f "$err"
      echo "setup: the package manager's lock was still held${holder:+ (${holder#held by })} after ${bound} s of waiting; try again when the other program ends (TOVI_APT_LOCK_WAIT sets the wait)" >&2
      return "$rc"
    fi
    if [ "$said" -lt 0 ] || [ $((SECONDS - said)) -ge 60 ]; then
      echo "setup: waiting for the package manager's lock, held by another program${holder:+ (${holder#held by })}: at most $((bound - (SECONDS - start))) s more" >&2
      said=$SECONDS
    fi
    sleep "${TOVI_APT_LOCK_POLL:-5}"
  done
}

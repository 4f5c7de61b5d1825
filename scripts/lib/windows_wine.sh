#!/usr/bin/env bash
# Runs a Windows program under wine64 in the prefix kept for the tovi builds:
#   windows_wine.sh PROGRAM.exe [ARGS...]
# WINEPREFIX: $TOVI_WINEPREFIX, by default ~/.cache/tovi-wine/prefix (made on first use, with
# no desktop integration, no Mono or Gecko installs and no message boxes). Quiet unless
# WINEDEBUG is set. The exit status is the program's. TOVI_WINE_PERSIST: how many seconds the
# prefix's wine server and its system processes stay after the last program (600).
set -euo pipefail
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
if [ -z "$wine" ]; then
  echo "windows_wine.sh: wine64 not found (scripts/setup --windows installs it)" >&2
  exit 127
fi
# The wine server holds descriptors for every thread and socket of every program it serves, and
# each program holds its own for each of its threads: the usual soft limit of 1024 open files
# runs out with a few programs side by side (a thread then fails to start, a socket to open, and
# the server fails requests of every program). It goes up to 65536, or as far as it may.
ulimit -n 65536 2>/dev/null || ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
export WINEPREFIX=${TOVI_WINEPREFIX:-$HOME/.cache/tovi-wine/prefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko installer dialogs, no desktop files or menu entries.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
export DISPLAY=
# Zenoh scouting of the program in a group of this run's own, unless it was given one. A test
# program's main makes its group from its process id, but wine numbers the processes of each
# prefix's server from the same few ids, and a Windows scouting socket takes every group's
# datagrams at its port: programs of two prefixes side by side (two checkouts' Windows stages on
# one machine), or beside the Linux tests, found each other's devices. This script's own id is the
# machine's. The programs it starts inherit the group.
# shellcheck source=../../examples/test_scouting.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples/test_scouting.sh"
server=""
for s in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver 2>/dev/null || true)"; do
  if [ -n "$s" ] && [ -x "$s" ]; then server=$s; break; fi
done
mkdir -p "$WINEPREFIX"
# The prefix's wine server and its system processes (services.exe, winedevice.exe, ...) start
# here, off this program's output: a system process that the program itself started would keep
# the program's standard error open for as long as the server runs, so whoever reads the output
# to its end (ctest) would wait long after the program exited. The server stays
# $TOVI_WINE_PERSIST seconds (600 unless set) after its last program, then ends with its system
# processes; wineserver takes that time only written onto its option (-p600: a "-p 600" asks
# for a server that never ends). -p answers 2 while a server runs. A new server's first program
# starts the system processes, and in a new prefix makes the prefix first: exactly once, since
# the lock keeps programs started side by side from racing that start, and no process started
# here inherits it. That first program is a plain one: wineboot started as a program runs
# beside the one the start itself runs, which made a second services.exe and plugplay.exe. Should
# it fail, the program's own start does what it would have done.
persist=${TOVI_WINE_PERSIST:-600}
if ! [[ "$persist" =~ ^[0-9]+$ ]]; then
  echo "windows_wine.sh: TOVI_WINE_PERSIST must be a number of seconds, not '$persist'" >&2
  exit 2
fi
(
  flock 9
  first=1
  if [ -n "$server" ]; then
    "$server" "-p$persist" </dev/null >/dev/null 2>&1 9>&- || first=0
  fi
  if [ "$first" = 1 ]; then
    "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX/.tovi-server.lock" || {
  rc=$?
  echo "windows_wine.sh: starting the prefix's wine server failed (status $rc)" >&2
  exit "$rc"
}
# Now and then wine ends quickly, having written nothing, before it ran the program at all; such
# an end is told, and the program started again, up to three starts in all:
# - status 1 in about 10 ms: wine itself did not start (a program that starts takes 100 ms and
#   more under wine, even `cmd /c exit 3`, and one that wine cannot find is told with status 53);
# - status 66: STATUS_DLL_INIT_FAILED (0xC0000142, of which an exit status keeps the low byte),
#   which wine's loader ends a process with when a DLL it loaded at the start failed to initialize,
#   before the program's own code ran (its "err:module" line is hidden by WINEDEBUG=-all). No test
#   program ends with 66 itself: gtest ends with 0 or 1, and a crash with its exception's code.
# Any other quick failure is told with its status and time, so that it can be told apart from the
# program's own.
for start in 1 2 3; do
  start_ms=$(date +%s%3N)
  rc=0
  "$wine" "$@" || rc=$?
  took_ms=$(($(date +%s%3N) - start_ms))
  [ "$rc" -ne 0 ] && [ "$took_ms" -lt 500 ] || break
  printf 'windows_wine.sh: %s ended with status %d after %d ms\n' "$1" "$rc" "$took_ms" >&2
  { [ "$rc" -eq 1 ] && [ "$took_ms" -lt 30 ]; } || [ "$rc" -eq 66 ] || break
  [ "$start" -lt 3 ] || break
  if [ "$rc" -eq 66 ]; then
    echo "windows_wine.sh: a DLL of the program failed to initialize before it ran; starting it again" >&2
  else
    echo "windows_wine.sh: wine did not start it; starting it again" >&2
  fi
done
exit "$rc"

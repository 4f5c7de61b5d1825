#!/usr/bin/env bash
# Runs a Windows program under wine64 in the prefix kept for the tovi builds:
#   windows_wine.sh PROGRAM.exe [ARGS...]
# WINEPREFIX: $TOVI_WINEPREFIX, by default ~/.cache/tovi-wine/prefix (made on first use, with
# no desktop integration, no Mono or Gecko installs and no message boxes). Quiet unless
# WINEDEBUG is set. The exit status is the program's.
set -euo pipefail
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
if [ -z "$wine" ]; then
  echo "windows_wine.sh: wine64 not found (scripts/setup --windows installs it)" >&2
  exit 127
fi
export WINEPREFIX=${TOVI_WINEPREFIX:-$HOME/.cache/tovi-wine/prefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono/Gecko installer dialogs, no desktop files or menu entries.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
export DISPLAY=
if [ ! -f "$WINEPREFIX/.tovi-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
  touch "$WINEPREFIX/.tovi-ready"
fi
exec "$wine" "$@"

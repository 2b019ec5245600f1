#!/usr/bin/env bash
# Runs a command with DISPLAY on a private X server (Xvfb) that lives as long as the
# command: the window tests under Wine need a display, and the machine may have none.
set -euo pipefail
# Wine's desktop keeps the display of the session that started it: a session of the
# prefix still ending (its display gone) is waited for, and ours ends before its display.
wineserver="$(dirname "${MIREVO_WINE:-/usr/lib/wine/wine64}")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
"$wineserver" -w 2>/dev/null || true
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
trap '"$wineserver" -w 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$displayfile")"
status=0
"$@" || status=$?
exit "$status"

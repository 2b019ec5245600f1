#!/usr/bin/env bash
# Makes the test run's Wine prefix ($WINEPREFIX) once; a prefix that is there is kept.
set -euo pipefail
wine=${1:?wine loader}
: "${WINEPREFIX:?}"
if [ -f "$WINEPREFIX/system.reg" ]; then exit 0; fi
mkdir -p "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
test -f "$WINEPREFIX/system.reg"

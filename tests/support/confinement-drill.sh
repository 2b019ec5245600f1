#!/usr/bin/env bash
# Kills a confined command as a developer kills a hanging ctest, and checks that nothing it
# started is left running: neither a server it detached (as the suite's MariaDB and host
# agent are) nor a process that left its session. Run outside the confinement (test.sh does).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
marker="mirevo-drill-$$-$RANDOM"
folder=$(mktemp -d /tmp/mirevo-drill.XXXXXX)
trap 'pkill -9 -f "$marker" 2>/dev/null || true; rm -rf "$folder"' EXIT

# The stand-in for ctest: it starts a detached loopback server and a process in a session
# of its own, says so, and waits.
bash "$root/scripts/confine.sh" --writable "$folder" -- bash -c '
  setsid python3 -c "import socket, time; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(); time.sleep(600)" "$1-server" </dev/null >/dev/null 2>&1 &
  ( setsid sh -c "sleep 600" "$1-detached" </dev/null >/dev/null 2>&1 & )
  touch "$2/started"
  exec sh -c "sleep 600" "$1-ctest"' drill "$marker" "$folder" &
for _ in $(seq 100); do
  [ -f "$folder/started" ] && pgrep -f "$marker-server" >/dev/null && pgrep -f "$marker-detached" >/dev/null && break
  sleep 0.1
done
pgrep -f "$marker-server" >/dev/null || { echo "confinement drill: the server did not start" >&2; exit 1; }
pgrep -f "$marker-detached" >/dev/null || { echo "confinement drill: the detached process did not start" >&2; exit 1; }

pkill -9 -f "$marker-ctest"
for _ in $(seq 50); do
  pgrep -f "$marker" >/dev/null || break
  sleep 0.1
done
if pgrep -af "$marker" >&2; then
  echo "confinement drill: processes outlived the killed command (above)" >&2
  exit 1
fi
wait || true
echo "confinement drill: a killed suite leaves no process running"

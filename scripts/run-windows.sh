#!/usr/bin/env bash
# Runs a Windows program exactly as the test suite runs its Windows tests: under Wine, in
# the test run's own prefix, inside the suite's confinement (scripts/confine.sh), where the
# only drives are
#   C:  the prefix's own drive (build-windows/test-run/wine/drive_c)
#   T:  the test run's folder (build-windows/test-run), where the tests write
#   B:  the Windows build folder (build-windows), read-only but for test-run/ and Testing/
#   S:  the tests' support scripts (tests/support), read-only
# There is no Z: (the machine's root). Wine still reaches any host path as \\?\unix\...,
# which is why the confinement, not the drive list, is what keeps the machine's files out
# of reach.
#
#   run-windows.sh PROGRAM [ARGS...]   PROGRAM: a host path or a Wine path (B:\bin\x.exe)
#   run-windows.sh --prepare           makes the prefix (and its drives) only
# BUILD_DIR names another Windows build folder.
set -euo pipefail
self=$(realpath "$0")
root=$(cd "$(dirname "$self")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build-windows}")
run=$build/test-run

if [ "${MIREVO_CONFINED:-}" != 1 ]; then
  exec bash "$root/scripts/confine.sh" --writable "$run" --writable "$build/Testing" -- \
    env BUILD_DIR="$build" bash "$self" "$@"
fi

wine=${MIREVO_WINE:-}
if [ -z "$wine" ]; then
  for w in /usr/lib/wine/wine64 /usr/bin/wine64 /usr/bin/wine; do
    if [ -x "$w" ]; then wine=$w; break; fi
  done
fi
[ -n "$wine" ] || { echo "run-windows.sh: Wine is not installed (package wine64)" >&2; exit 1; }

export MIREVO_WINE=$wine
export WINEPREFIX=$run/wine
export HOME=$run/home
export WINEDEBUG=${WINEDEBUG:--all}
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
export MIREVO_WINE_DRIVES="t=$run;b=$build;s=$root/tests/support"
export MIREVO_RUN_WINDOWS=$self
mkdir -p "$HOME"

# One prefix for the run, made once (it takes a while) by whichever program comes first.
prepare() {
  exec 9>"$run/wine.lock"
  flock 9
  bash "$root/tests/support/wine-prefix.sh" "$wine"
  flock -u 9
  exec 9>&-
}

if [ "${1:-}" = --prepare ]; then
  prepare
  exit 0
fi
[ $# -gt 0 ] || { echo "usage: run-windows.sh PROGRAM [ARGS...] | --prepare" >&2; exit 2; }
[ -f "$WINEPREFIX/system.reg" ] || prepare

# A host path in the build folder is named through B:, as the tests name it.
program=$1
shift
case "$program" in
  "$build"/*) program="B:$(printf '%s' "${program#"$build"}" | tr / '\\')" ;;
esac
exec "$wine" "$program" "$@"

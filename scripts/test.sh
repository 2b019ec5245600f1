#!/usr/bin/env bash
# Installs the dependencies, builds both builds and runs the whole test suite of each: the
# Linux programs, then the Windows programs under Wine. The tests start their own MariaDB,
# FTP and HTTP servers on loopback. Each suite runs confined (scripts/confine.sh): it can
# write only to its build folder's test-run/ and Testing/, and every process it starts ends
# with it. Arguments go to both ctest runs.
#   MIREVO_TEST_WINDOWS=0   the Linux suite alone
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
windows_build=${WINDOWS_BUILD_DIR:-$root/build-windows}
windows=${MIREVO_TEST_WINDOWS:-1}
bash "$root/scripts/install-deps.sh"

# The Windows libraries are built from source once (then cached); that runs beside the
# Linux build and tests, at a lower priority.
deps_log=$(mktemp /tmp/mirevo-windows-deps.XXXXXX)
deps_pid=""
if [ "$windows" != 0 ]; then
  nice -n 15 bash "$root/scripts/windows-deps.sh" >"$deps_log" 2>&1 &
  deps_pid=$!
fi

# ctest inside the confinement, in build folder $1; the rest are ctest's arguments.
confined_ctest() {
  local dir=$1
  shift
  (cd "$dir" && bash "$root/scripts/confine.sh" --writable "$dir/test-run" \
    --writable "$dir/Testing" -- ctest --output-on-failure --timeout 900 "$@")
}

status=0
bash "$root/tests/support/confinement-drill.sh" || status=1
BUILD_DIR=$build bash "$root/scripts/build.sh"
confined_ctest "$build" "$@" || status=1

if [ -n "$deps_pid" ]; then
  if ! wait "$deps_pid"; then
    cat "$deps_log" >&2
    echo "test.sh: the Windows libraries did not build" >&2
    exit 1
  fi
  grep -E 'built in|cached' "$deps_log" || true
  BUILD_DIR=$windows_build bash "$root/scripts/build-windows.sh"
  confined_ctest "$windows_build" "$@" || status=1
fi
rm -f "$deps_log"
exit "$status"

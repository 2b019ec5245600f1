#!/usr/bin/env bash
# Cross-builds the Windows programs (Mirevo.exe, its tools and its tests) with MinGW-w64
# into build-windows/ (or $BUILD_DIR), and the release: build-windows/release/Mirevo/ (the
# program folder's files) and build-windows/release/Mirevo.zip (the same, for the
# self-update; sign it with mirevo-sign). The libraries come from scripts/windows-deps.sh,
# built once into their cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
export DEBIAN_FRONTEND=noninteractive

# Wine runs the test programs; python3 and the servers serve them as they do the Linux tests;
# the window tests run on a private X display (Xvfb).
PACKAGES=(wine64 python3 xvfb)
source "$(dirname "$0")/packages.sh"
ensure_packages "${PACKAGES[@]}"

prefixes=$(nice -n 10 bash "$root/scripts/windows-deps.sh" | tail -n 1)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefixes" -DMIREVO_BUILD_APP=ON >/dev/null
# Arguments, if any, go to the build (for example --target release).
cmake --build "$build" -j "$(nproc)" "$@"

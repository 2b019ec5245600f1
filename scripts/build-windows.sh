#!/usr/bin/env bash
# Cross-builds the Windows programs (the core, its tools and its tests) with MinGW-w64
# into build-windows/ (or $BUILD_DIR). The libraries come from scripts/windows-deps.sh,
# built once into their cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Wine runs the test programs; python3 and the servers serve them as they do the Linux tests.
PACKAGES=(wine64 python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

prefixes=$(nice -n 10 bash "$root/scripts/windows-deps.sh" | tail -n 1)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefixes" >/dev/null
cmake --build "$build" -j "$(nproc)"

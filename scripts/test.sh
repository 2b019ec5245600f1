#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite (real MariaDB,
# FTP and HTTP servers started on loopback by the tests themselves).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
BUILD_DIR=$build bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --timeout 900 "$@"

#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev
  libmariadb-dev mariadb-server mariadb-client
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev libzip-dev libsodium-dev
  libgtest-dev libgmock-dev googletest
  python3 python3-pyftpdlib openssl bubblewrap age
  zip unzip pigz p7zip-full xvfb xauth xdotool imagemagick curl time fonts-liberation2
  # The Windows build: the cross compiler, what builds its libraries from Debian's
  # sources (scripts/windows-deps.sh) and Wine, which runs its tests.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  dpkg-dev autoconf automake libtool make wine64
)
source "$(dirname "$0")/packages.sh"
ensure_packages "${PACKAGES[@]}"
# The FTP servers of the FTPS tests, unpacked beside the system rather than installed.
bash "$(dirname "$0")/ftp-servers.sh" >/dev/null

#!/usr/bin/env bash
# Unpacks the FTP servers that the FTPS tests run (vsftpd, and ProFTPD with its TLS module)
# from Debian's packages into a folder of their own ($MIREVO_FTPD, by default
# /var/cache/mirevo-ftpd), without installing them: installed, each would start as the
# machine's FTP service on port 21, and the two packages exclude each other. The tests
# start them on loopback with configurations of their own. Their libraries are installed
# as usual. Prints the folder on its last line.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
folder=${MIREVO_FTPD:-/var/cache/mirevo-ftpd}
SERVERS=(vsftpd proftpd-core proftpd-mod-crypto)
LIBRARIES=(libcap2 libpam0g libssl3 libwrap0 libacl1 libcrypt1 libhiredis0.14 libidn2-0
  libmemcached11 libmemcachedutil2 libncursesw6 libpcre2-8-0 libpcre2-posix3 libsodium23
  libtinfo6 zlib1g python3-openssl)
source "$(dirname "$0")/packages.sh"
ensure_packages "${LIBRARIES[@]}"

if [ -x "$folder/usr/sbin/vsftpd" ] && [ -x "$folder/usr/sbin/proftpd" ] &&
  [ -f "$folder/usr/lib/proftpd/mod_tls.so" ]; then
  echo "$folder"
  exit 0
fi
work=$(mktemp -d /var/tmp/mirevo-ftpd.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download "${SERVERS[@]}" >&2 2>/dev/null; then
  $SUDO apt-get update -q >&2
  apt-get download "${SERVERS[@]}" >&2
fi
$SUDO mkdir -p "$folder.partial"
for deb in ./*.deb; do $SUDO dpkg-deb -x "$deb" "$folder.partial"; done
$SUDO rm -rf "$folder"
$SUDO mv "$folder.partial" "$folder"
echo "$folder"

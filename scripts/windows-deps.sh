#!/usr/bin/env bash
# Builds the libraries of the Windows build from Debian's sources, once, into a cache
# outside the build folder ($MIREVO_WINDEPS_CACHE, by default /var/cache/mirevo-windeps),
# one prefix per library and version: <cache>/<name>-<version>. A prefix that is there
# already is reused as it stands. Prints the prefixes, separated by ";", on its last line.
#
#   zlib                from libz-mingw-w64-dev (static)
#   libsodium           static, the minimal API (signatures, base64)
#   libzip              static, deflate only, no encryption
#   libcurl             static, HTTP and HTTPS only, TLS by Schannel
#   MariaDB Connector/C a DLL (LGPL, shipped beside the program), TLS by Schannel,
#                       native-password login only
#   OpenSSL             static libcrypto and libssl (the store's TLS, as on Linux)
#   libdeflate          static, the archives' compressor
#   GoogleTest          static, from the googletest package's sources
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The versions of this Debian release.
SODIUM_VERSION=1.0.18-1+deb12u1
LIBZIP_VERSION=1.7.3-1
CURL_VERSION=7.88.1-10+deb12u15
MARIADB_VERSION=1:10.11.18-0+deb12u1
GTEST_VERSION=1.12.1-0.2
LIBDEFLATE_VERSION=1.14-1
# OpenSSL's security updates replace its source package: a prefix built from an earlier
# one is kept, and when the pinned version is gone the newest one is built.
OPENSSL_VERSION=3.0.20-1~deb12u2

cache=${MIREVO_WINDEPS_CACHE:-/var/cache/mirevo-windeps}
triplet=x86_64-w64-mingw32
sysroot=/usr/$triplet
jobs=$(nproc)
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# What the builds need from the build machine.
PACKAGES=(
  cmake ninja-build pkg-config dpkg-dev autoconf automake libtool make
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libz-mingw-w64-dev googletest
)
source "$(dirname "$0")/packages.sh"
ensure_packages "${PACKAGES[@]}"

$SUDO mkdir -p "$cache"
[ -w "$cache" ] || $SUDO chown "$(id -u):$(id -g)" "$cache"

log() { echo "windows-deps: $*" >&2; }

# apt-get source needs source entries; they are made from the machine's own entries.
ensure_source_entries() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    return
  fi
  local made=0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/mirevo-deb-src.sources >/dev/null
    made=1
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/mirevo-deb-src.list >/dev/null
    made=1
  fi
  [ "$made" = 1 ] || { log "no apt entries to make source entries from"; exit 1; }
  $SUDO apt-get update -q >&2
}

# Fetches a source package at its pinned version into $1 (already empty).
fetch_source() {
  local dir=$1 package=$2 version=$3
  ensure_source_entries
  (cd "$dir" && apt-get source -q --download-only "$package=$version" >&2)
}

# Runs a build step, timed; the output goes to the step's log, which is shown
# when the step fails.
timed() {
  local name=$1
  shift
  local start=$SECONDS
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    log "$name failed (log: $work/$name.log)"
    exit 1
  fi
  log "$name: $((SECONDS - start)) s"
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-O2" -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include" "$@"
}

# build_one NAME VERSION FUNCTION: runs FUNCTION SOURCE_WORK PREFIX unless the prefix exists.
prefixes=()
build_one() {
  local name=$1 version=$2 fn=$3
  local prefix="$cache/$name-${version#*:}"
  prefixes+=("$prefix")
  if [ -f "$prefix/.complete" ]; then
    log "$name ${version}: cached"
    return
  fi
  work=$(mktemp -d /var/tmp/mirevo-windeps-$name.XXXXXX)
  rm -rf "$prefix.partial"
  local start=$SECONDS
  "$fn" "$work" "$prefix.partial"
  touch "$prefix.partial/.complete"
  rm -rf "$prefix"
  mv "$prefix.partial" "$prefix"
  rm -rf "$work"
  log "$name ${version}: built in $((SECONDS - start)) s"
}

build_sodium() {
  local work=$1 prefix=$2
  timed sodium-fetch fetch_source "$work" libsodium "$SODIUM_VERSION"
  timed sodium-unpack dpkg-source -x "$work"/libsodium_*.dsc "$work/src"
  cd "$work/src"
  timed sodium-autogen ./autogen.sh -s
  timed sodium-configure ./configure --host=$triplet --prefix="$prefix" --disable-shared \
    --enable-static --enable-minimal --disable-dependency-tracking --disable-pie \
    CC=$triplet-gcc-posix CFLAGS="-O2"
  timed sodium-build make -j"$jobs"
  timed sodium-install make install
  cd /
}

build_libzip() {
  local work=$1 prefix=$2
  timed libzip-fetch fetch_source "$work" libzip "$LIBZIP_VERSION"
  timed libzip-unpack dpkg-source -x "$work"/libzip_*.dsc "$work/src"
  timed libzip-configure cmake_cross -S "$work/src" -B "$work/build" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
  timed libzip-build cmake --build "$work/build" -j"$jobs"
  timed libzip-install cmake --install "$work/build"
}

build_curl() {
  local work=$1 prefix=$2
  timed curl-fetch fetch_source "$work" curl "$CURL_VERSION"
  timed curl-unpack dpkg-source -x "$work"/curl_*.dsc "$work/src"
  timed curl-configure cmake_cross -S "$work/src" -B "$work/build" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON
  timed curl-build cmake --build "$work/build" -j"$jobs"
  timed curl-install cmake --install "$work/build"
}

build_mariadb() {
  local work=$1 prefix=$2
  timed mariadb-fetch fetch_source "$work" mariadb "$MARIADB_VERSION"
  # Only the client library is needed from the server's sources.
  mkdir -p "$work/src"
  timed mariadb-unpack tar -xf "$(ls "$work"/mariadb_*.orig.tar.{gz,xz,bz2} 2>/dev/null | head -n 1)" -C "$work/src" \
    --strip-components=1 --wildcards '*/libmariadb/*'
  # Every client plugin but the built-in native-password login is left out; the named
  # pipe and shared memory transports cannot be, and are built in rather than shipped as
  # plugin DLLs.
  local plugins=()
  local p
  for p in AUTH_GSSAPI_CLIENT CACHING_SHA2_PASSWORD CLIENT_ED25519 DIALOG MYSQL_CLEAR_PASSWORD \
    MYSQL_OLD_PASSWORD REMOTE_IO SHA256_PASSWORD ZSTD REPLICATION; do
    plugins+=("-DCLIENT_PLUGIN_$p=OFF")
  done
  plugins+=(-DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC)
  timed mariadb-configure cmake_cross -S "$work/src/libmariadb" -B "$work/build" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DWITH_SSL=SCHANNEL -DWITH_EXTERNAL_ZLIB=ON \
    -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_DYNCOL=ON -DWITH_MYSQLCOMPAT=OFF \
    -DDEFAULT_SSL_VERIFY_SERVER_CERT=OFF -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc" \
    "${plugins[@]}"
  timed mariadb-build cmake --build "$work/build" -j"$jobs"
  timed mariadb-install cmake --install "$work/build"
}

build_openssl() {
  local work=$1 prefix=$2
  timed openssl-fetch fetch_source "$work" openssl "$OPENSSL_VERSION"
  timed openssl-unpack dpkg-source -x "$work"/openssl_*.dsc "$work/src"
  cd "$work/src"
  # The libraries only: no engines or legacy provider as modules, no programs, no tests.
  timed openssl-configure ./Configure mingw64 --cross-compile-prefix=$triplet- \
    --prefix="$prefix" --libdir=lib no-shared no-module no-engine no-tests \
    no-legacy no-dso no-ui-console -O2
  timed openssl-build make -j"$jobs" build_libs
  timed openssl-install make install_dev
  cd /
}

build_libdeflate() {
  local work=$1 prefix=$2
  timed libdeflate-fetch fetch_source "$work" libdeflate "$LIBDEFLATE_VERSION"
  timed libdeflate-unpack dpkg-source -x "$work"/libdeflate_*.dsc "$work/src"
  # The static library alone, which its Makefile names libdeflatestatic.lib when the
  # compiler's target is MinGW; the programs and the DLL are left out.
  timed libdeflate-build make -C "$work/src" -j"$jobs" libdeflatestatic.lib \
    CC=$triplet-gcc-posix AR=$triplet-ar CFLAGS="-O2"
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$work/src/libdeflate.h" "$prefix/include/"
  cp "$work/src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
}

build_gtest() {
  local work=$1 prefix=$2
  local have
  have=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
  if [ "$have" != "$GTEST_VERSION" ]; then
    $SUDO apt-get install -y -q --no-install-recommends "googletest=$GTEST_VERSION" >&2
  fi
  timed gtest-configure cmake_cross -S /usr/src/googletest -B "$work/build" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CXX_FLAGS="-O2" -Dgtest_disable_pthreads=OFF
  timed gtest-build cmake --build "$work/build" -j"$jobs"
  timed gtest-install cmake --install "$work/build"
}

build_one libsodium "$SODIUM_VERSION" build_sodium
build_one libzip "$LIBZIP_VERSION" build_libzip
build_one curl "$CURL_VERSION" build_curl
build_one mariadb-connector-c "$MARIADB_VERSION" build_mariadb
openssl_version() {
  local built
  built=$(ls -d "$cache"/openssl-*/.complete 2>/dev/null | sort -V | tail -n 1)
  if [ -n "$built" ]; then
    built=${built%/.complete}
    echo "${built#"$cache"/openssl-}"
    return
  fi
  ensure_source_entries
  local available
  available=$(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -V)
  if grep -qxF "$OPENSSL_VERSION" <<<"$available" || [ -z "$available" ]; then
    echo "$OPENSSL_VERSION"
  else
    tail -n 1 <<<"$available"
  fi
}
OPENSSL_VERSION=$(openssl_version)
build_one openssl "$OPENSSL_VERSION" build_openssl
build_one googletest "$GTEST_VERSION" build_gtest
build_one libdeflate "$LIBDEFLATE_VERSION" build_libdeflate

(IFS=";"; echo "${prefixes[*]}")

#!/usr/bin/env bash
# Installs the Windows cross toolchain and wine, and builds the Windows
# libraries the project needs into a prefix cached outside the clone:
#
#   scripts/windows_deps.sh [PREFIX_ROOT]    (default /var/cache/quillmere-windows)
#
# The prefix is PREFIX_ROOT/<key>, the key made of the versions of Debian's
# curl, openssl and googletest sources and of the mingw-w64 compiler, so a
# new version of any of them builds a new prefix and an unchanged one is
# reused at once. It holds libcurl (Schannel, HTTP only), GoogleTest and
# OpenSSL (for the tests' HTTPS servers only) as static libraries, asio,
# nlohmann/json and cpp-httplib headers, and a wine prefix for running the
# tests. Beside it, PREFIX_ROOT/qt-<version>-<hash> holds a static Qt for
# the window (see below). The last line on stdout is the prefix, the one
# before it the Qt prefix; the rest goes to stderr.
#
# QM_WINDOWS_SMOKE=0 skips the closing libcurl-under-wine check.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix_root=${1:-/var/cache/quillmere-windows}
started=$SECONDS
log() { echo "windows-deps: $*" >&2; }

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 cmake ninja-build dpkg-dev
  libasio-dev nlohmann-json3-dev libcpp-httplib-dev googletest python3
  # The setup program (scripts/package_windows.sh): makensis.
  nsis
)
. "$root/scripts/lib/packages.sh"
ensure_packages windows-deps "${packages[@]}" >&2

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
work="" smoke="" server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf ${work:+"$work"} ${smoke:+"$smoke"}
}
trap cleanup EXIT

# Debian's curl source needs a deb-src entry for the suites this machine
# installs from.
has_deb_src() {
  grep -Eqs '^\s*(deb-src\s|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  . /etc/os-release
  suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  log "adding deb-src for $suite"
  $sudo tee /etc/apt/sources.list.d/quillmere-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
fi

# Debian sources are downloaded once into PREFIX_ROOT/sources. A package's
# version is the newest one apt knows whose source is there or can be
# fetched (a mirror may list a version before it carries its files).
sources=$prefix_root/sources
mkdir -p "$sources"
chmod 755 "$sources"  # apt's download user writes here
pick_source() {  # package: prints the version, its .dsc is in $sources
  local v
  for v in $(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -rV); do
    if [ -f "$sources/$1_${v#*:}.dsc" ] ||
       (cd "$sources" && apt-get source -qq --download-only "$1=$v" >/dev/null 2>&1); then
      echo "$v"
      return 0
    fi
  done
  log "no $1 source package can be fetched (is there a deb-src entry?)"
  return 1
}
unpack_source() {  # package version: unpacked into $work/package
  log "unpacking the $1 $2 source"
  dpkg-source -x --no-check "$sources/$1_${2#*:}.dsc" "$work/$1" >/dev/null
}
curl_version=$(pick_source curl)
httplib_version=$(pick_source cpp-httplib)
openssl_version=$(pick_source openssl)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
mingw_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key="curl-${curl_version}_openssl-${openssl_version}_googletest-${gtest_version}_mingw-${mingw_version}"
key=${key//[:~]/_}
prefix=$prefix_root/$key
stamp=$prefix/.complete

triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQM_WINDOWS_PREFIX="$prefix"
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

if [ -f "$stamp" ]; then
  log "prefix $prefix is complete"
else
  log "building prefix $prefix"
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  work=$(mktemp -d)

  # Header-only libraries, copied so /usr/include never joins the Windows
  # include path.
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  unpack_source curl "$curl_version"
  log "building curl (Schannel)"
  cmake -S "$work/curl" -B "$work/curl-build" "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNICODE=ON >"$work/curl.log" 2>&1 ||
    { tail -n 40 "$work/curl.log" >&2; exit 1; }
  nice cmake --build "$work/curl-build" -j2 >>"$work/curl.log" 2>&1 &&
    cmake --install "$work/curl-build" >>"$work/curl.log" 2>&1 ||
    { tail -n 40 "$work/curl.log" >&2; exit 1; }

  log "building GoogleTest $gtest_version"
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >"$work/gtest.log" 2>&1 &&
    nice cmake --build "$work/gtest-build" -j2 >>"$work/gtest.log" 2>&1 &&
    cmake --install "$work/gtest-build" >>"$work/gtest.log" 2>&1 ||
    { tail -n 40 "$work/gtest.log" >&2; exit 1; }

  # OpenSSL serves the tests' HTTPS servers (cpp-httplib); the program
  # itself uses Schannel through libcurl.
  unpack_source openssl "$openssl_version"
  log "building OpenSSL (libraries only)"
  (cd "$work/openssl" &&
     ./Configure mingw64 no-shared no-tests no-asm no-module \
       --cross-compile-prefix=$triplet- CC=gcc-posix \
       --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" &&
     nice make -j2 build_libs && make install_dev) >"$work/openssl.log" 2>&1 ||
    { tail -n 40 "$work/openssl.log" >&2; exit 1; }

  touch "$stamp"
fi

# A static Qt for the window (Widgets and QtTest only), from Debian's
# qt6-base source with Debian's own Qt tools (moc, rcc, uic) as the host
# side. It is a prefix of its own beside the one above, named by the Qt
# source version and a hash of the configure flags, the toolchain and the
# compiler version: a change to any of them builds a new one, and the
# libraries above are never rebuilt for it.
qt_version=$(pick_source qt6-base)
qt_toolchain='set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)'
qt_flags=(
  -xplatform win32-g++ -qt-host-path /usr -static -static-runtime -release
  -no-opengl -no-dbus -no-icu -no-zstd -no-feature-sql -no-feature-network
  -no-feature-printsupport -no-feature-concurrent -no-feature-xml -no-feature-vulkan
  -no-feature-tabletevent  # Debian's source has no wintab.h
  -qt-zlib -qt-libpng -qt-libjpeg -qt-harfbuzz -qt-freetype -qt-pcre -qt-doubleconversion
  -nomake examples -nomake tests
)
qt_hash=$(printf '%s\n' "${qt_flags[@]}" "$qt_toolchain" "$mingw_version" | sha256sum | cut -c1-12)
qt_prefix=$prefix_root/qt-${qt_version//[:~]/_}-$qt_hash
if [ -f "$qt_prefix/.complete" ]; then
  log "Qt prefix $qt_prefix is complete"
else
  log "building Qt $qt_version into $qt_prefix (about 30 CPU minutes)"
  rm -rf "$qt_prefix"
  [ -n "$work" ] || work=$(mktemp -d)
  unpack_source qt6-base "$qt_version"
  printf '%s\n' "$qt_toolchain" >"$work/mingw-posix.cmake"
  qt_started=$SECONDS
  mkdir -p "$work/qt-build"
  (cd "$work/qt-build" &&
     "$work/qt6-base/configure" "${qt_flags[@]}" -prefix "$qt_prefix" -- \
       -DCMAKE_TOOLCHAIN_FILE="$work/mingw-posix.cmake" \
       -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake &&
     nice cmake --build . -j"${QM_QT_JOBS:-$(nproc)}" && cmake --install .) >"$work/qt.log" 2>&1 ||
    { tail -n 60 "$work/qt.log" >&2; exit 1; }
  rm -rf "$work/qt6-base" "$work/qt-build"
  log "Qt built in $((SECONDS - qt_started)) s"
  touch "$qt_prefix/.complete"
fi

# cpp-httplib for the tests' servers: Debian's header declares only, its
# code is in a Linux library, so the whole header comes from the source.
# The prefix's name does not carry its version: a stamp of its own does.
httplib_stamp=$prefix/.cpp-httplib-${httplib_version//[:~]/_}
if [ ! -f "$httplib_stamp" ]; then
  [ -n "$work" ] || work=$(mktemp -d)
  unpack_source cpp-httplib "$httplib_version"
  cp "$work/cpp-httplib/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${httplib_version%%+*}
Libs: -L\${prefix}/lib -lssl -lcrypto -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
  rm -f "$prefix"/.cpp-httplib-*
  touch "$httplib_stamp"
fi

# The tests' own wine prefix, made once: never the user's ~/.wine.
export WINEPREFIX=$prefix/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/.complete" ]; then
  log "creating the wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.complete"
fi

# Smoke test: a Windows program, built against the prefix, fetches a page
# through libcurl from a server on the Linux side of loopback.
if [ "${QM_WINDOWS_SMOKE:-1}" != 0 ]; then
  smoke=$(mktemp -d)
  mkdir -p "$smoke/src" "$smoke/www"
  echo "quillmere smoke page" >"$smoke/www/index.txt"
  cat >"$smoke/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.22)
project(smoke CXX)
find_package(CURL REQUIRED)
add_executable(smoke smoke.cpp)
target_link_libraries(smoke PRIVATE CURL::libcurl)
EOF
  cat >"$smoke/src/smoke.cpp" <<'EOF'
#include <curl/curl.h>
#include <cstdio>
#include <string>

static size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::printf("%s|%ld|%s", curl_easy_strerror(rc), status, body.c_str());
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return rc == CURLE_OK && status == 200 ? 0 : 1;
}
EOF
  cmake -S "$smoke/src" -B "$smoke/build" "${cross[@]}" >"$smoke/log" 2>&1 &&
    cmake --build "$smoke/build" >>"$smoke/log" 2>&1 ||
    { tail -n 30 "$smoke/log" >&2; log "smoke: FAILED to build"; exit 1; }
  # The runtime libraries are linked in: only Windows' own DLLs are imported.
  foreign=$($triplet-objdump -p "$smoke/build/smoke.exe" | awk '/DLL Name:/ {print $3}' |
    grep -Ei 'libstdc|libgcc|winpthread|libcurl' || true)
  [ -z "$foreign" ] || { log "smoke: FAILED: smoke.exe needs $foreign"; exit 1; }
  port_file=$smoke/port
  python3 - "$smoke/www" "$port_file" >"$smoke/server.log" 2>&1 <<'EOF' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.timeout = 1
for _ in range(120):
    server.handle_request()
EOF
  server_pid=$!
  for _ in $(seq 50); do [ -f "$port_file" ] && break; sleep 0.1; done
  [ -f "$port_file" ] || { log "smoke: the HTTP server did not start"; exit 1; }
  url="http://127.0.0.1:$(cat "$port_file")/index.txt"
  if out=$(timeout 120 wine "$smoke/build/smoke.exe" "$url" 2>/dev/null) &&
     [[ $out == *"quillmere smoke page"* ]]; then
    log "smoke: ok (libcurl GET $url under wine)"
  else
    log "smoke: FAILED: ${out:-no output}"
    exit 1
  fi
fi

log "done in $((SECONDS - started)) s"
echo "$qt_prefix"
echo "$prefix"

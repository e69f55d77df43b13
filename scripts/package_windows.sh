#!/usr/bin/env bash
# Builds the Windows command (Release, stripped, the runtime linked in) and
# the zip quillmere-tunnel-<version>-windows-x64.zip, the version being the
# project's, as the Debian package has it. The zip holds:
#
#   quillmere-tunnel.exe   the command
#   quillmere-tunnel.cmd   runs it with the token from token.txt beside it
#   README.txt             the README's Windows section, plain text, CRLF
#   LICENSE.txt            the terms the Debian package ships, CRLF
#
# Beside the zip it makes the setup program quillmere-tunnel-<version>-setup.exe
# with NSIS (packaging/windows/installer.nsi): the command, README.txt,
# LICENSE.txt, the icon and, when this build has the window
# (BUILD_DIR/udp-ui/udp-ui.exe), the window.
#
# Before it prints the zip's path (its last line on stdout) it checks that
# the command imports only Windows' own DLLs and runs the zipped command once
# under wine with --help.
#
#   scripts/package_windows.sh [BUILD_DIR] [extra cmake arguments...]
#
# BUILD_DIR defaults to build-windows-pkg/. A release zip is built without
# extra arguments; scripts/package_windows_test.sh passes -DQM_DOH_URL=... to
# aim the command at the local sandbox. The cross toolchain and the Windows
# libraries come from scripts/windows_deps.sh, as for scripts/windows_test.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows-pkg}
shift || true
triplet=x86_64-w64-mingw32
log() { echo "package-windows: $*" >&2; }

. "$root/scripts/lib/packages.sh"
ensure_packages package-windows zip unzip >&2
. "$root/scripts/lib/windows_build.sh"
# The window is built against the static Qt the dependencies script keeps
# beside the prefix, so the setup program carries it.
{ read -r windows_qt_prefix; read -r prefix; } < <(windows_prefixes)
[ -d "$prefix" ] || { log "no Windows prefix"; exit 1; }
[ -d "${windows_qt_prefix:-}" ] || { log "no Qt prefix"; exit 1; }

[ -f /work/ccache.env ] && . /work/ccache.env
windows_configure "$build" "$prefix" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF "$@" >&2
nice cmake --build "$build" -j"$(nproc)" --target quillmere-tunnel >&2

# CPack's configuration carries the version the Debian package is named by.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\([^"]*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || { log "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"; exit 1; }

# Windows' own text files end their lines in CRLF.
crlf() { sed 's/\r$//; s/$/\r/'; }

stage=$build/zip
rm -rf "$stage"
mkdir -p "$stage"
$triplet-strip -o "$stage/quillmere-tunnel.exe" "$build/quillmere-tunnel/quillmere-tunnel.exe"
crlf <"$root/packaging/windows/quillmere-tunnel.cmd" >"$stage/quillmere-tunnel.cmd"
awk -v section=Windows -f "$root/scripts/lib/readme_section.awk" "$root/README.md" | crlf >"$stage/README.txt"
[ -s "$stage/README.txt" ] || { log "README.md has no \"## Windows\" section"; exit 1; }
crlf <"$root/packaging/copyright" >"$stage/LICENSE.txt"

# Only Windows' own DLLs: nothing from the compiler's runtime, libcurl or
# OpenSSL may be needed beside the .exe.
system_dlls='^(kernel32|user32|advapi32|shell32|ws2_32|mswsock|crypt32|secur32|bcrypt|msvcrt|iphlpapi|normaliz|ole32)\.dll$'
imports=$($triplet-objdump -p "$stage/quillmere-tunnel.exe" | awk '/DLL Name:/ {print $3}')
log "imports:" $imports
foreign=$(grep -Eiv "$system_dlls" <<<"$imports" || true)
[ -z "$foreign" ] || { log "quillmere-tunnel.exe needs DLLs Windows does not have:" $foreign; exit 1; }

zip=$build/quillmere-tunnel-$version-windows-x64.zip
rm -f "$zip"
(cd "$stage" && zip -q -X "$zip" quillmere-tunnel.exe quillmere-tunnel.cmd README.txt LICENSE.txt)

# The zipped command, as a user unpacks it, once under wine.
trial=$(mktemp -d)
trap 'rm -rf "$trial"' EXIT
unzip -q "$zip" -d "$trial"
export WINEPREFIX=$prefix/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
help=$(cd "$trial" && env -u DISPLAY timeout 120 wine ./quillmere-tunnel.exe --help 2>&1) ||
  { log "quillmere-tunnel.exe --help failed under wine: $help"; exit 1; }
[[ $help == "Usage: quillmere-tunnel [OPTIONS]"* ]] ||
  { log "quillmere-tunnel.exe --help under wine printed: $help"; exit 1; }
log "quillmere-tunnel.exe --help runs under wine"

log "$(basename "$zip"): $(unzip -Z1 "$zip" | tr '\n' ' ')($(stat -c %s "$zip") bytes)"

# The setup program. The window goes in when this build makes it; without
# it the setup installs the command alone.
targets=$(ninja -C "$build" -t targets all 2>/dev/null || true)
if grep -q '^udp-ui:' <<<"$targets"; then
  nice cmake --build "$build" -j"$(nproc)" --target udp-ui >&2
fi
setup_stage=$build/setup
rm -rf "$setup_stage"
mkdir -p "$setup_stage"
cp "$stage/quillmere-tunnel.exe" "$stage/README.txt" "$stage/LICENSE.txt" "$setup_stage/"
python3 "$root/scripts/lib/png_ico.py" "$setup_stage/quillmere-tunnel.ico" \
  "$root"/packaging/icons/quillmere-tunnel-{16,24,32,48,64,128,256}.png
if [ -f "$build/udp-ui/udp-ui.exe" ]; then
  $triplet-strip -o "$setup_stage/udp-ui.exe" "$build/udp-ui/udp-ui.exe"
else
  log "the setup holds no window: this build made no udp-ui/udp-ui.exe"
fi
setup=$build/quillmere-tunnel-$version-setup.exe
rm -f "$setup"
makensis -V2 -WX -DVERSION="$version" -DFILE_VERSION="$(awk -F. '{printf "%d.%d.%d.%d", $1, $2, $3, $4}' <<<"$version")" \
  -DSTAGE="$setup_stage" -DOUTFILE="$setup" "$root/packaging/windows/installer.nsi" >&2
log "$(basename "$setup"): $(ls "$setup_stage" | tr '\n' ' ')($(stat -c %s "$setup") bytes)"

echo "$zip"

#!/usr/bin/env bash
# Checks the window's Windows build: udp-ui.exe is a GUI program (no
# console window), carries the icon as its resource and imports only
# Windows' own DLLs; then, under wine on a virtual X display, the window
# opens, the token is typed and Return pressed (which presses Start), and a
# datagram sent to the tunnel's public port comes back from an echo service
# through the native sandbox.
#
#   scripts/window_windows_test.sh [TEST_BUILD]    (default build-windows)
#
# TEST_BUILD is the build of scripts/windows_test.sh; its udp-ui.exe is the
# one checked. The run uses one of its own, in build-windows-window, built
# with -DQM_DOH_URL=http://127.0.0.1:PORT/resolve so that it finds the relay
# through the sandbox. Prints one line per check ("window-windows: ok NAME"
# or "window-windows: FAILED NAME") and closes with
# "window-windows: N passed, M failed".
#
# Environment: QM_WINDOWS_PREFIX and QM_WINDOWS_QT_PREFIX (else
# scripts/windows_deps.sh gives them), WINEPREFIX (else the prefix's own),
# QM_SANDBOX (the native qm-sandbox, default build/tools/qm-sandbox),
# QM_WINWIN_HTTP_PORT (the sandbox's HTTP port, 18799), QM_WINWIN_SHOT (a
# PNG file: a screenshot of the display while the tunnel runs).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
test_build=${1:-$root/build-windows}
build=$root/build-windows-window
http_port=${QM_WINWIN_HTTP_PORT:-18799}
token=window-windows-token
triplet=x86_64-w64-mingw32

. "$root/scripts/lib/packages.sh"
. "$root/scripts/lib/sandbox_chain.sh"
. "$root/scripts/lib/windows_build.sh"
ensure_packages window-windows xvfb x11-utils xdotool fonts-dejavu-core python3 procps >&2
[ -z "${QM_WINWIN_SHOT:-}" ] || command -v import >/dev/null || ensure_packages window-windows imagemagick >&2

check_prefix=window-windows
. "$root/scripts/lib/checks.sh"

with_scratch

prefix=${QM_WINDOWS_PREFIX:-}
windows_qt_prefix=${QM_WINDOWS_QT_PREFIX:-}
if [ -z "$prefix" ] || [ -z "$windows_qt_prefix" ]; then
  { read -r windows_qt_prefix; read -r prefix; } < <(windows_prefixes)
fi
export WINEPREFIX=${WINEPREFIX:-$prefix/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# ------------------------------------------------- the program as built

exe=$test_build/udp-ui/udp-ui.exe
gui_program() {
  local subsystem
  subsystem=$($triplet-objdump -p "$exe" | grep '^Subsystem')
  [[ $subsystem == *"(Windows GUI)"* ]] && return 0
  echo "udp-ui.exe: $subsystem" >&2
  return 1
}
only_system_dlls() {
  local foreign
  foreign=$($triplet-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' |
    grep -Ei 'libstdc|libgcc|winpthread|qt6|zlib|png|freetype|harfbuzz|pcre' || true)
  [ -z "$foreign" ] && return 0
  echo "udp-ui.exe needs $foreign" >&2
  return 1
}
# Every image of the icon file is in the program's resources.
icon_resource() {
  python3 - "$root/udp-ui/favicon.ico" "$exe" <<'PY'
import struct, sys
ico, exe = (open(p, "rb").read() for p in sys.argv[1:])
count = struct.unpack_from("<H", ico, 4)[0]
for i in range(count):
    size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
    if ico[offset:offset + size] not in exe:
        sys.exit("udp-ui.exe lacks image %d of favicon.ico" % i)
PY
}
if [ -f "$exe" ]; then
  check "udp-ui.exe is a GUI program (no console window)" gui_program
  check "udp-ui.exe imports only Windows' own DLLs" only_system_dlls
  check "udp-ui.exe carries the icon" icon_resource
else
  check "udp-ui.exe was built in $test_build" false
fi

# ------------------------------------------------- the window under wine

[ -f /work/ccache.env ] && . /work/ccache.env
run_exe=$build/udp-ui/udp-ui.exe
built() {
  windows_configure "$build" "$prefix" -DQM_BUILD_TESTS=OFF \
    -DQM_DOH_URL="http://127.0.0.1:$http_port/resolve" >"$work/build.log" 2>&1 &&
    nice cmake --build "$build" -j"$(nproc)" --target udp-ui >>"$work/build.log" 2>&1 && return 0
  tail -n 30 "$work/build.log" >&2
  return 1
}
check "built udp-ui.exe that finds the relay through the sandbox" built
[ -f "$run_exe" ] || finish

sandbox=${QM_SANDBOX:-$root/build/tools/qm-sandbox}
start_chain window-windows "$sandbox" "$http_port" "$token" 300
check "sandbox ready" chain_ready
[ -n "$public_port" ] || finish

# A display of its own: the first free number from 90.
display=
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=:$n; break; }
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display

export QM_BASE_URL=http://127.0.0.1:$http_port QM_LOCAL_HOST=127.0.0.1
unset QM_TOKEN http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
# Wine stands in a font of the Linux side for Windows' dialog font (Tahoma),
# by its own choice a mathematical one whose metrics leave a line edit's
# text undrawn: DejaVu Sans stands in instead.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d 'DejaVu Sans' /f >/dev/null 2>&1
# From its own folder, where its icons are; wine passes no QT_* variable,
# so the platform is named on the command line.
(cd "$build/udp-ui" && exec setsid timeout 180 wine ./udp-ui.exe -platform windows) \
  >"$work/ui.out" 2>"$work/ui.err" &
groups+=($!)
window=$(timeout 120 xdotool search --sync --name '^Quillmere Tunnel$' 2>/dev/null | head -n1)
opens() {
  [ -n "$window" ] && return 0
  tr -d '\r' <"$work/ui.err" | tail -n 20 >&2
  return 1
}
check "the window opens under wine" opens
[ -n "$window" ] || finish

# The token field has the focus when the window opens; Return in it
# presses Start.
xdotool windowfocus --sync "$window" 2>/dev/null
sleep 1  # the window maps, then takes the keys
xdotool type --delay 50 "$token"
xdotool key Return
said_hello() {
  python3 - "http://127.0.0.1:$http_port/debug/events" "$token" <<'PY'
import json, sys, time, urllib.request
for _ in range(300):
    events = json.load(urllib.request.urlopen(sys.argv[1], timeout=5))
    if any(e.get("t") == "hello" and e.get("token", sys.argv[2]) == sys.argv[2] for e in events):
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}
check "Start runs the tunnel (the relay hears the client)" said_hello
check "a peer's datagram comes back through the window's tunnel" \
  python3 "$root/scripts/lib/udp_echoed.py" "$public_port" "through the window on Windows"
if [ -n "${QM_WINWIN_SHOT:-}" ]; then
  sleep 1  # the figures of the echo reach the window
  import -display "$display" -window root "$QM_WINWIN_SHOT" && echo "window-windows: screenshot $QM_WINWIN_SHOT"
fi
finish

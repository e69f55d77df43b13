#!/usr/bin/env bash
# Builds the Windows zip and checks it: its name and files, the line ends of
# its text files, the command's build (64-bit, stripped, only Windows' own
# DLLs), the command's help under wine, and quillmere-tunnel.cmd under wine,
# without a token file and then running a tunnel from token.txt against the
# local sandbox, a datagram echoed through it, stopped by Ctrl+C. The setup
# program beside the zip: a silent install and uninstall under wine, with
# and without the service component.
#
#   scripts/package_windows_test.sh
#
# Prints one line per check ("package-windows: ok NAME" or
# "package-windows: FAILED NAME") and closes with
# "package-windows: N passed, N failed".
#
# The zip built here finds the relay through the sandbox: it is built with
# -DQM_DOH_URL=http://127.0.0.1:PORT/resolve. A release zip is built without
# it (scripts/package_windows.sh alone).
#
# Environment: QM_PKGWIN_BUILD (build folder, default build-windows-pkg-test),
# QM_PKGWIN_HTTP_PORT (the sandbox's HTTP port baked into that build, 18797),
# QM_PKGWIN_WINEPREFIX (the wine prefix of the checks, default the Windows
# prefix's own).
# The sandbox is the native one: QM_SANDBOX, or build/tools/qm-sandbox
# (scripts/setup.sh makes it).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_PKGWIN_BUILD:-$root/build-windows-pkg-test}
http_port=${QM_PKGWIN_HTTP_PORT:-18797}
token=pkg-windows-token
triplet=x86_64-w64-mingw32

# What the checks need besides what package_windows.sh installs.
. "$root/scripts/lib/packages.sh"
. "$root/scripts/lib/sandbox_chain.sh"
ensure_packages package-windows file python3 procps

check_prefix=package-windows
. "$root/scripts/lib/checks.sh"

with_scratch

# ---------------------------------------------------------------- the build

zip=$(timeout 1800 "$root/scripts/package_windows.sh" "$build" \
        -DQM_DOH_URL="http://127.0.0.1:$http_port/resolve" 2>"$work/package.log" | tail -n 1)
built() {
  [ -f "$zip" ] && [[ $(basename "$zip") =~ ^quillmere-tunnel-[0-9][0-9.]*-windows-x64\.zip$ ]] && return 0
  tail -n 30 "$work/package.log" >&2
  return 1
}
check "built $(basename "${zip:-none}") (imports and --help checked by the build)" built
[ -f "$zip" ] || finish

# ------------------------------------------------------------- its contents

holds_exactly_its_files() {
  local got want
  got=$(unzip -Z1 "$zip" | sort)
  want=$(printf '%s\n' LICENSE.txt README.txt quillmere-tunnel.cmd quillmere-tunnel.exe)
  [ "$got" = "$want" ] && return 0
  echo "package-windows: the zip holds:" $got >&2
  return 1
}
check "holds the .exe, the .cmd, README.txt and LICENSE.txt, nothing else" holds_exactly_its_files

# A folder name with a space, parentheses and a non-ASCII letter, as
# "C:\Program Files (x86)" and many a user name have.
unpacked="$work/Tunnel (x86) Müller"
unzip -q "$zip" -d "$unpacked"

# Every line ends in CR LF, the last one too.
crlf_only() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
ok = data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n") and data.count(b"\r") == data.count(b"\r\n")
sys.exit(0 if ok else "%s: not CRLF throughout" % sys.argv[1])
PY
}
for f in quillmere-tunnel.cmd README.txt LICENSE.txt; do
  check "$f has CRLF line ends" crlf_only "$unpacked/$f"
done

readme_is_the_windows_section() {
  local text
  text=$(tr -d '\r' <"$unpacked/README.txt")
  [ "$text" = "$(awk -v section=Windows -f "$root/scripts/lib/readme_section.awk" "$root/README.md")" ] &&
    [[ $text == "Windows"$'\n'"======="* && $text == *token.txt* && $text != *'`'* ]]
}
check "README.txt is the README's Windows section as plain text" readme_is_the_windows_section

exe=$unpacked/quillmere-tunnel.exe
is_stripped_64_bit() {
  file "$exe" | grep -q 'PE32+ executable (console) x86-64' &&
    ! $triplet-objdump -h "$exe" | grep -q '\.debug_'
}
check "quillmere-tunnel.exe is a stripped 64-bit console program" is_stripped_64_bit

# ------------------------------------------------- the command under wine

prefix=$(sed -n 's/^QM_WINDOWS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
export WINEPREFIX=${QM_PKGWIN_WINEPREFIX:-$prefix/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

help_names_the_console_stops() {
  local help
  help=$(cd "$unpacked" && timeout 120 wine ./quillmere-tunnel.exe --help 2>&1 | tr -d '\r')
  [[ $help == *"until Ctrl+C or"$'\n'"Ctrl+Break, or until its console window is closed."* &&
     $help == *"0 after a stop by Ctrl+C, Ctrl+Break or closing the console"* && $help != *SIG* ]] && return 0
  echo "$help" >&2
  return 1
}
check "the command's help says Ctrl+C, Ctrl+Break or closing the console stops it" help_names_the_console_stops

cmd_without_token() {
  local out status
  out=$(cd "$unpacked" && timeout 120 wine cmd /c quillmere-tunnel.cmd 2>&1)
  status=$?
  [[ $status -eq 2 && $out == *'no token: put your token in "'*'token.txt"'* ]] && return 0
  echo "status $status: $out" >&2
  return 1
}
check "quillmere-tunnel.cmd without token.txt says so, status 2" cmd_without_token

# With token.txt in place, options after the .cmd's name reach the command:
# --help after the .cmd's own options prints the help.
printf 'any-token\r\n' >"$unpacked/token.txt"
cmd_hands_on_options() {
  local out
  out=$(cd "$unpacked" && timeout 120 wine cmd /c quillmere-tunnel.cmd --help 2>&1) &&
    [[ $out == "Usage: quillmere-tunnel [OPTIONS]"* ]] && return 0
  echo "$out" >&2
  return 1
}
check "quillmere-tunnel.cmd hands on the options after its name" cmd_hands_on_options

# ------------------------------------------------------- the setup program

# A silent setup into a folder of our choosing (/D=), its files, Start-menu
# entries and uninstall key checked, then a silent uninstall and all of it
# gone; once more with the service component (/SERVICE). winemenubuilder is
# off: the Start-menu entries would otherwise become .desktop files of this
# machine's own menu.
setup=${zip%-windows-x64.zip}-setup.exe
check "built $(basename "$setup") beside the zip" test -f "$setup"
setup_stage=$build/setup
install_dir='C:\Program Files\Quillmere Tunnel (check)'
install_unix="$WINEPREFIX/drive_c/Program Files/Quillmere Tunnel (check)"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillmere Tunnel"
token_unix="$WINEPREFIX/drive_c/ProgramData/Quillmere Tunnel/token.txt"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmereTunnel'
service_key='HKLM\System\CurrentControlSet\Services\QuillmereTunnel'
setup_wine() { WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d" timeout 300 wine "$@"; }
reg_value() {  # KEY NAME: prints the value's data
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name {sub(/^ *[^ ]+ +[^ ]+ +/, ""); print}'
}
# What an earlier run that stopped half-way left.
rm -rf "$install_unix" "$menu"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true

# The window and its Start-menu entry are part of every setup.
installed_files=(udp-ui.exe quillmere-tunnel.exe README.txt LICENSE.txt quillmere-tunnel.ico uninstall.exe)
shortcuts=("Quillmere Tunnel.lnk" README.lnk "Uninstall Quillmere Tunnel.lnk")

# /D= takes the rest of the command line, spaces and all, unquoted; wine
# quotes an argument with spaces, so the setup runs from a batch file, as
# typed in a console.
windows_path() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
run_setup() {  # [options...]: the setup's status
  printf '@"%s" /S %s /D=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$(windows_path "$setup")" "$*" "$install_dir" \
    >"$work/setup.cmd"
  setup_wine cmd /c "$(windows_path "$work/setup.cmd")" >"$work/setup.out" 2>&1
}
silent_setup() {  # [options...]: status 0 expected
  local status
  run_setup "$@"
  status=$?
  [ "$status" -eq 0 ] && return 0
  echo "status $status" >&2
  cat "$work/setup.out" >&2
  return 1
}
files_in_place() {
  local f
  for f in "${installed_files[@]}"; do
    [ -f "$install_unix/$f" ] || { echo "package-windows: no $f in $install_unix" >&2; return 1; }
  done
  cmp "$install_unix/quillmere-tunnel.exe" "$unpacked/quillmere-tunnel.exe" &&
    cmp "$install_unix/README.txt" "$unpacked/README.txt" && return 0
}
# A shortcut (.lnk) names its target's path in it, in UTF-16 or in the
# code page.
shortcut_to() {  # LNK TARGET
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
target = sys.argv[2]
ok = data[:4] == b"\x4c\x00\x00\x00" and (target.encode("utf-16-le") in data or target.encode() in data)
sys.exit(0 if ok else "%s does not point to %s" % (sys.argv[1], target))
PY
}
shortcuts_in_place() {
  local lnk
  for lnk in "${shortcuts[@]}"; do
    [ -f "$menu/$lnk" ] || { echo "package-windows: no Start-menu entry $lnk" >&2; return 1; }
  done
  shortcut_to "$menu/README.lnk" "$install_dir\\README.txt" &&
    shortcut_to "$menu/Uninstall Quillmere Tunnel.lnk" "$install_dir\\uninstall.exe" || return 1
  shortcut_to "$menu/Quillmere Tunnel.lnk" "$install_dir\\udp-ui.exe"
}
uninstall_key_in_place() {
  local uninstall version
  uninstall=$(reg_value "$uninstall_key" UninstallString)
  version=$(reg_value "$uninstall_key" DisplayVersion)
  [ "$uninstall" = "\"$install_dir\\uninstall.exe\"" ] && [[ $(basename "$setup") == "quillmere-tunnel-$version-setup.exe" ]] &&
    [ "$(reg_value "$uninstall_key" DisplayName)" = "Quillmere Tunnel" ] && return 0
  echo "package-windows: the uninstall key holds:" >&2
  wine reg query "$uninstall_key" >&2
  return 1
}
# uninstall.exe copies itself away, starts the copy and returns at once: the
# copy's work ends with the uninstall key gone.
silent_uninstall() {
  setup_wine "$install_dir\\uninstall.exe" /S >"$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out" >&2; return 1; }
  for _ in $(seq 600); do
    wine reg query "$uninstall_key" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  echo "package-windows: the uninstall key is still there" >&2
  return 1
}
all_gone() {
  [ ! -e "$install_unix" ] || { echo "package-windows: left in $install_unix:" "$(ls -A "$install_unix")" >&2; return 1; }
  [ ! -e "$menu" ] || { echo "package-windows: left in the Start menu:" "$(ls -A "$menu")" >&2; return 1; }
  ! wine reg query "$uninstall_key" >/dev/null 2>&1 || { echo "package-windows: the uninstall key is left" >&2; return 1; }
}

check "the silent setup installs into the /D= folder (/S)" silent_setup
check "the window, the command, README.txt, LICENSE.txt, the icon and uninstall.exe are in that folder" files_in_place
check "the Start-menu folder holds its entries, pointing into that folder" shortcuts_in_place
check "the uninstall key names uninstall.exe and the version" uninstall_key_in_place
no_service() { ! wine reg query "$service_key" >/dev/null 2>&1; }
check "without /SERVICE no service is installed" no_service
# The token file in ProgramData is the user's: it stays. The one made here
# is also there for the service below, and goes at the end.
own_token=0
if [ ! -e "$token_unix" ]; then
  mkdir -p "$(dirname "$token_unix")" && printf 'kept-token\r\n' >"$token_unix" && own_token=1
fi
check "the silent uninstall ends" silent_uninstall
check "files, Start-menu folder and uninstall key are gone" all_gone
check "the token file in ProgramData stays" test -f "$token_unix"

# With the service component: where the command has no service options
# (it calls --uninstall-service an unknown option; with them, it finds no
# service to remove), the setup says so, ends with status 1, and installs
# the rest.
service_probe=$(wine "$unpacked/quillmere-tunnel.exe" --uninstall-service 2>&1)
if [[ $service_probe != *"unknown option '--uninstall-service'"* ]]; then
  service_installed() {
    local image
    image=$(reg_value "$service_key" ImagePath)
    [[ $image == "\"$install_dir\\quillmere-tunnel.exe\" --service"* ]] && return 0
    echo "package-windows: the service runs: $image" >&2
    return 1
  }
  check "the silent setup with /SERVICE installs" silent_setup /SERVICE
  check "the service QuillmereTunnel runs the installed command with --service" service_installed
  check "the silent uninstall after /SERVICE ends" silent_uninstall
  check "the service is removed" no_service
else
  echo "package-windows: note: this quillmere-tunnel.exe has no --install-service: the service component is checked for its failure only"
  setup_says_service_failed() {
    run_setup /SERVICE
    local status=$?
    [ "$status" -eq 1 ] && files_in_place && return 0
    echo "status $status" >&2
    return 1
  }
  check "the silent setup with /SERVICE, the service failing, ends with status 1 and installs the rest" setup_says_service_failed
  check "the silent uninstall after /SERVICE ends" silent_uninstall
fi
check "after the setup with /SERVICE all is gone again" all_gone
if [ "$own_token" -eq 1 ]; then
  rm -f "$token_unix"
  rmdir "$(dirname "$token_unix")" 2>/dev/null || true
fi

sandbox=${QM_SANDBOX:-$root/build/tools/qm-sandbox}
start_chain package-windows "$sandbox" "$http_port" "$token" 300
check "sandbox ready" chain_ready
[ -n "$public_port" ] || finish

export QM_BASE_URL=http://127.0.0.1:$http_port QM_LOCAL_HOST=127.0.0.1
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

printf '%s\r\n' "$token" >"$unpacked/token.txt"
(cd "$unpacked" && exec timeout 120 wine cmd /c quillmere-tunnel.cmd) >"$work/cmd.out" 2>"$work/cmd.err" &
cmd_pid=$!
groups+=($cmd_pid)
await_running_line "$work/cmd.out" 300
check "quillmere-tunnel.cmd runs the tunnel from token.txt" has_running_line "$work/cmd.out" "$work/cmd.err"
check "a datagram comes back through the tunnel" \
  python3 "$root/scripts/lib/udp_echoed.py" "$public_port" "through the Windows tunnel"
renewed() {
  python3 - "http://127.0.0.1:$http_port/debug/events" "$token" <<'PY'
import json, sys, urllib.request
events = json.load(urllib.request.urlopen(sys.argv[1], timeout=5))
sys.exit(0 if any(e.get("t") == "renew" and e.get("token") == sys.argv[2] for e in events) else 1)
PY
}
check "quillmere-tunnel.cmd renews the tunnel" renewed

# Ctrl+C: wine hands SIGINT to a Windows program as the console's Ctrl+C.
# timeout put the run in a process group of its own: the program is the
# process of that group that runs quillmere-tunnel.exe.
exe_pid=$(ps -e -o pid=,pgid=,args= | awk -v group="$cmd_pid" '$2 == group && /quillmere-tunnel\.exe/ {print $1; exit}')
stops_on_ctrl_c() {
  [ -n "$exe_pid" ] || { echo "package-windows: no process of quillmere-tunnel.exe found" >&2; return 1; }
  kill -INT "$exe_pid"
  wait "$cmd_pid"
  local status=$?
  [ "$status" -eq 0 ] && tr -d '\r' <"$work/cmd.out" | grep -q ' Stopped$' && return 0
  echo "status $status" >&2
  cat "$work/cmd.out" "$work/cmd.err" >&2
  return 1
}
check "Ctrl+C stops it; the .cmd ends with status 0" stops_on_ctrl_c
# Windows keeps who may read a file in its access list: the command has no
# mode bits to judge there, and says nothing about chmod.
no_mode_warning() {
  ! grep -q 'chmod' "$work/cmd.err"
}
check "no file-mode warning about token.txt on Windows" no_mode_warning
echo "package-windows: quillmere-tunnel.cmd printed:"
tr -d '\r' <"$work/cmd.out" | sed 's/^/  /'
tr -d '\r' <"$work/cmd.err" | sed 's/^/  (stderr) /'
finish

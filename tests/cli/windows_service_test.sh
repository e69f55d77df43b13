#!/usr/bin/env bash
# The Windows service under wine's service manager: installed by the command
# (here the driver, whose relay lookup goes to a closed port on 127.0.0.1, so
# nothing leaves the machine), started, running and retrying, stopped with
# exit code 0, removed. Then the options a console cannot use.
#
#   windows_service_test.sh WINE WINEPREFIX COMMAND_EXE DRIVER_EXE
#
# The wine server of WINEPREFIX must run persistently (wineserver -p), or
# its service manager ends with the last program between two steps.
set -uo pipefail

wine=$1 command_exe=$2 driver_exe=$3
export WINEPREFIX=$4 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
folder="$WINEPREFIX/drive_c/ProgramData/Quillmere Tunnel"
failures=0

check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# The service's state as `sc query` shows it (empty when there is none).
state() { "$wine" sc query QuillmereTunnel 2>/dev/null | tr -d '\r'; }

# Waits, a bounded number of turns, for `sc query` to show the pattern $1.
wait_for_query() {
  for _ in $(seq 120); do
    state | grep -q "$1" && return 0
    sleep 0.5
  done
  return 1
}
wait_for_state() { wait_for_query "STATE *: *[0-9]* *$1"; }

wait_for_log_line() {
  for _ in $(seq 120); do
    grep -q "$1" "$folder/service.log" 2>/dev/null && return 0
    sleep 0.5
  done
  return 1
}

# An installed service starts with every later boot of the prefix: it never
# stays behind, nor its folder.
trap '"$wine" "$command_exe" --uninstall-service >/dev/null 2>&1; rm -rf "$folder"' EXIT
"$wine" "$command_exe" --uninstall-service >/dev/null 2>&1
rm -rf "$folder"

install_out=$("$wine" "$driver_exe" http://127.0.0.1:9/resolve --install-service 2>&1 | tr -d '\r')
check "--install-service exits 0" test "${PIPESTATUS[0]}" -eq 0
echo "$install_out"
check "the install says where the token goes" \
  grep -qF 'Put the tunnel'"'"'s token in C:\ProgramData\Quillmere Tunnel\token.txt' <<<"$install_out"
check "the token file is made, empty" test -f "$folder/token.txt" -a ! -s "$folder/token.txt"
check "the service is installed, stopped" wait_for_state STOPPED

# With the token file still empty the run cannot start: the service stops
# with the command's usage status as its own code, and the log says why.
"$wine" sc start QuillmereTunnel >/dev/null 2>&1
check "without a token the run stops, its log naming the token file" wait_for_log_line 'token.txt'
check "the service stops with the usage status as its own code" wait_for_query "SERVICE_EXIT_CODE *: *2 "
check "in state STOPPED" wait_for_state STOPPED

printf 'tok-service\n' >"$folder/token.txt"
again_out=$("$wine" "$driver_exe" http://127.0.0.1:9/resolve --install-service 2>&1 | tr -d '\r')
check "a second install updates the service and keeps the token" \
  grep -q "^Updated the service QuillmereTunnel" <<<"$again_out"
check "the token is still there" grep -qx tok-service "$folder/token.txt"

"$wine" sc start QuillmereTunnel >/dev/null 2>&1
check "the service runs" wait_for_state RUNNING
check "its run fails, retries and says so in its log" wait_for_log_line "trying again in 5 s"

"$wine" sc stop QuillmereTunnel >/dev/null 2>&1
check "a stop request stops it" wait_for_state STOPPED
stopped=$(state)
echo "$stopped"
check "with exit code 0" grep -q "WIN32_EXIT_CODE *: *0 " <<<"$stopped"
check "and no code of its own" grep -q "SERVICE_EXIT_CODE *: *0 " <<<"$stopped"

uninstall_out=$("$wine" "$command_exe" --uninstall-service 2>&1 | tr -d '\r')
check "--uninstall-service exits 0" test "${PIPESTATUS[0]}" -eq 0
echo "$uninstall_out"
check "the service is gone" bash -c "! \"$wine\" sc query QuillmereTunnel 2>/dev/null | grep -q SERVICE_NAME"
again_out=$("$wine" "$command_exe" --uninstall-service 2>&1 | tr -d '\r')
check "a second uninstall has nothing to remove, and exits 0" \
  grep -q "nothing to remove" <<<"$again_out"

console_out=$("$wine" "$command_exe" --service 2>&1 | tr -d '\r')
check "--service from a console is a usage error" test "${PIPESTATUS[0]}" -eq 2
check "that names --install-service" grep -q "install the service with --install-service" <<<"$console_out"
"$wine" "$command_exe" --install-service --retry >/dev/null 2>&1
check "--install-service with other options is a usage error" test $? -eq 2

[ "$failures" -eq 0 ]

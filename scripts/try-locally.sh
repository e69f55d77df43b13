#!/usr/bin/env bash
# A whole tunnel on one machine: the sandbox service and relay
# (tools/qm-sandbox), a UDP echo service standing in for your server, and the
# window wired to both, with the token already filled in. Press Start, then
# send datagrams to the public address the window shows; they come back from
# the echo service through the tunnel. Closing the window ends everything.
# With --command, the command runs the tunnel in this terminal instead (no
# display needed) until Ctrl+C.
#
#   scripts/try-locally.sh [--command]
#
# It builds the window and the command both, and prints how to run the
# command against the same sandbox.
#
# Ports (all on 127.0.0.1; override through the environment). The defaults
# lie below Linux's ephemeral range (32768-60999 by default), where no
# program's port-0 socket takes them first:
#   QM_TRY_HTTP_PORT   8787   sandbox service; baked into this build's lookup URL
#   QM_TRY_PUBLIC_PORT 30001  the tunnel's public port on the relay
#   QM_TRY_LOCAL_PORT  25640  the echo service
# QM_TOKEN, when set, is the token instead of "demo".
# Builds into build-try/ (its own build: the lookup URL is a build setting);
# QM_TRY_BUILD names another folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_TRY_BUILD:-$root/build-try}
http_port=${QM_TRY_HTTP_PORT:-8787}
public_port=${QM_TRY_PUBLIC_PORT:-30001}
local_port=${QM_TRY_LOCAL_PORT:-25640}
token=${QM_TOKEN:-demo}
mode=window
case "${1:-}" in
  "") ;;
  --command) mode=command ;;
  *) echo "usage: scripts/try-locally.sh [--command]" >&2; exit 2 ;;
esac

# A port is free when it can be bound now.
port_free() {  # tcp|udp port
  python3 - "$1" "$2" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
if kind == socket.SOCK_STREAM:  # as the sandbox does: a closed connection's TIME_WAIT does not block it
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[2])))
except OSError:
    sys.exit(1)
PY
}
ports=("tcp $http_port QM_TRY_HTTP_PORT the sandbox service"
       "udp $public_port QM_TRY_PUBLIC_PORT the tunnel's public port"
       "udp $local_port QM_TRY_LOCAL_PORT the echo service")
# A busy port stops the demo, named, rather than failing silently once the
# window is up. Checked before the build (so a busy port costs no build) and
# again just before the services start, since the build takes a while.
check_ports() {
  local entry proto port var what
  for entry in "${ports[@]}"; do
    read -r proto port var what <<< "$entry"
    if ! port_free "$proto" "$port"; then
      echo "try-locally: ${proto^^} port $port on 127.0.0.1 ($what) is busy; free it or choose another with $var=..." >&2
      exit 1
    fi
  done
}
# A port in the ephemeral range may be taken at any moment by a program's
# outgoing connection: said, not refused.
read -r ephemeral_low ephemeral_high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=
if [ -n "$ephemeral_low" ]; then
  for entry in "${ports[@]}"; do
    read -r proto port var what <<< "$entry"
    if ((port >= ephemeral_low && port <= ephemeral_high)); then
      echo "try-locally: note: port $port ($var) lies in this system's ephemeral range $ephemeral_low-$ephemeral_high, where another program may take it" >&2
    fi
  done
fi
check_ports

# The command always, the window unless --command asks for none.
if [ "$mode" = window ]; then
  targets="udp-ui quillmere-tunnel qm-sandbox" with_ui=ON
else
  targets="quillmere-tunnel qm-sandbox" with_ui=OFF
fi
QM_TARGETS=$targets "$root/scripts/setup.sh" "$build" \
  -DQM_DOH_URL="http://127.0.0.1:$http_port/resolve" -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
  -DQM_BUILD_UI=$with_ui

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Waits up to TENTHS tenths of a second for the READY line that the process
# PID writes to FILE; a process that ended, or one that never got ready, stops
# the demo here, named.
wait_ready() {  # file pid tenths what why-it-may-not-start
  local file=$1 pid=$2 tenths=$3 what=$4 why=$5
  for _ in $(seq "$tenths"); do
    grep -q '^READY' "$file" && break
    kill -0 "$pid" 2>/dev/null || { echo "try-locally: $what did not start ($why)" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^READY' "$file" || { echo "try-locally: $what did not get ready" >&2; exit 1; }
  rm -f "$file"
}

check_ports
ready=$(mktemp)
"$build/tools/qm-sandbox" --http-port "$http_port" --tunnel "$token:$public_port:$local_port" >"$ready" &
pids+=($!)
wait_ready "$ready" "${pids[0]}" 100 "the sandbox" "TCP port $http_port or UDP port $public_port busy?"

ready=$(mktemp)
python3 "$root/scripts/lib/udp_echo.py" --port "$local_port" --who try-locally >"$ready" &
pids+=($!)
wait_ready "$ready" "${pids[1]}" 50 "the echo service" "UDP port $local_port busy?"

command_line="QM_BASE_URL=http://127.0.0.1:$http_port QM_TOKEN=$token $build/quillmere-tunnel/quillmere-tunnel --stats 10"
cat <<INFO
try-locally: sandbox on http://127.0.0.1:$http_port, relay 127.0.0.1, echo service on 127.0.0.1:$local_port.
try-locally: send a datagram through the tunnel, from another terminal:
  python3 -c 'import socket; s=socket.socket(2,2); s.settimeout(2); s.sendto(b"hello", ("127.0.0.1", $public_port)); print(s.recv(99))'
INFO

if [ "$mode" = command ]; then
  echo "try-locally: the command runs the tunnel here, as:"
  echo "  $command_line"
  echo "try-locally: Ctrl+C ends it and everything else."
  QM_BASE_URL="http://127.0.0.1:$http_port" QM_TOKEN="$token" "$build/quillmere-tunnel/quillmere-tunnel" --stats 10 || true
  exit 0
fi

cat <<INFO
try-locally: press Start in the window. The command runs the same tunnel
  without a window against this sandbox (Stop the window's tunnel first: the
  relay sends the tunnel's datagrams to the client whose HELLO came last):
  $command_line
INFO
# The window loads its icons from the working directory.
cd "$build/udp-ui"
QM_BASE_URL="http://127.0.0.1:$http_port" QM_TOKEN="$token" ./udp-ui

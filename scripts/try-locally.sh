#!/usr/bin/env bash
# A whole tunnel on one machine: the sandbox service and relay
# (tools/qm-sandbox), a UDP echo service standing in for your server, and the
# window wired to both, with the token already filled in. Press Start, then
# send datagrams to the public address the window shows; they come back from
# the echo service through the tunnel. Closing the window ends everything.
#
#   scripts/try-locally.sh
#
# Ports (all on 127.0.0.1; override through the environment):
#   QM_TRY_HTTP_PORT   8787   sandbox service; baked into this build's lookup URL
#   QM_TRY_PUBLIC_PORT 30001  the tunnel's public port on the relay
#   QM_TRY_LOCAL_PORT  53640  the echo service
# QM_TOKEN, when set, is the token instead of "demo".
# Builds into build-try/ (its own build: the lookup URL is a build setting).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-try
http_port=${QM_TRY_HTTP_PORT:-8787}
public_port=${QM_TRY_PUBLIC_PORT:-30001}
local_port=${QM_TRY_LOCAL_PORT:-53640}
token=${QM_TOKEN:-demo}

# Every port must be free before anything starts; a busy one stops the demo
# here, named, rather than failing silently once the window is up.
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
for entry in "tcp $http_port QM_TRY_HTTP_PORT the sandbox service" \
            "udp $public_port QM_TRY_PUBLIC_PORT the tunnel's public port" \
            "udp $local_port QM_TRY_LOCAL_PORT the echo service"; do
  read -r proto port var what <<< "$entry"
  if ! port_free "$proto" "$port"; then
    echo "try-locally: ${proto^^} port $port on 127.0.0.1 ($what) is busy; free it or choose another with $var=..." >&2
    exit 1
  fi
done

QM_TARGETS="udp-ui qm-sandbox" "$root/scripts/setup.sh" "$build" \
  -DQM_DOH_URL="http://127.0.0.1:$http_port/resolve" -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF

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

ready=$(mktemp)
"$build/tools/qm-sandbox" --http-port "$http_port" --tunnel "$token:$public_port:$local_port" >"$ready" &
pids+=($!)
wait_ready "$ready" "${pids[0]}" 100 "the sandbox" "TCP port $http_port or UDP port $public_port busy?"

ready=$(mktemp)
python3 "$root/scripts/lib/udp_echo.py" --port "$local_port" --who try-locally >"$ready" &
pids+=($!)
wait_ready "$ready" "${pids[1]}" 50 "the echo service" "UDP port $local_port busy?"

cat <<INFO
try-locally: sandbox on http://127.0.0.1:$http_port, relay 127.0.0.1, echo service on 127.0.0.1:$local_port.
try-locally: press Start; then, from another terminal:
  python3 -c 'import socket; s=socket.socket(2,2); s.settimeout(2); s.sendto(b"hello", ("127.0.0.1", $public_port)); print(s.recv(99))'
INFO

# The window loads its icons from the working directory.
cd "$build/udp-ui"
QM_BASE_URL="http://127.0.0.1:$http_port" QM_TOKEN="$token" ./udp-ui

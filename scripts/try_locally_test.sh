#!/usr/bin/env bash
# Checks scripts/try-locally.sh as a new user meets it: its default ports lie
# below the ephemeral range, a busy port stops it before anything starts and
# names the port and its variable, and with --command it builds the command,
# prints how to run it and runs a tunnel through which a datagram comes back
# from the echo service; a stop ends it with everything it started.
#
#   scripts/try_locally_test.sh
#
# Prints one line per check ("try-locally: ok NAME" or "try-locally: FAILED
# NAME") and closes with "try-locally: N passed, N failed".
#
# Environment: QM_TRY_TEST_BUILD (the build folder, default build-try-test).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_TRY_TEST_BUILD:-$root/build-try-test}
check_prefix=try-locally
. "$root/scripts/lib/checks.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Linux's default ephemeral range, and this machine's.
defaults_below_ephemeral() {
  local low=32768 high=60999 ok=0 name port
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range || true
  while read -r name port; do
    echo "try-locally: default $name=$port"
    if ((port >= 32768 && port <= 60999)) || ((port >= low && port <= high)); then
      echo "try-locally: $name's default $port lies in the ephemeral range" >&2
      ok=1
    fi
  done < <(sed -n 's/.*\${\(QM_TRY_[A-Z_]*_PORT\):-\([0-9]*\)}.*/\1 \2/p' "$root/scripts/try-locally.sh")
  return $ok
}
check "default ports below the ephemeral range" defaults_below_ephemeral

# Three ports this test uses, free now, below the ephemeral range. Each try
# binds the port to see it is free; the loop is bounded.
free_ports() {
  python3 - <<'PY'
import random, socket
found = []
for _ in range(200):
    if len(found) == 3:
        break
    port = random.randint(20000, 29999)
    ok = True
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            ok = False
        s.close()
    if ok and port not in found:
        found.append(port)
print(*found)
PY
}
read -r http_port public_port local_port < <(free_ports)
export QM_TRY_HTTP_PORT=$http_port QM_TRY_PUBLIC_PORT=$public_port QM_TRY_LOCAL_PORT=$local_port
export QM_TRY_BUILD=$build QM_TOKEN=try-test-token
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

# The echo service's port held by another socket: the script stops at once,
# naming it.
busy_port_named() {
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
print("held", flush=True); time.sleep(60)' "$local_port" >"$work/holder" &
  local holder=$! out status _
  for _ in $(seq 50); do grep -q held "$work/holder" && break; sleep 0.1; done
  out=$(timeout 60 "$root/scripts/try-locally.sh" --command 2>&1)
  status=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  echo "try-locally: with the port taken it said: $out"
  [ "$status" -eq 1 ] &&
    grep -qF "UDP port $local_port on 127.0.0.1 (the echo service) is busy; free it or choose another with QM_TRY_LOCAL_PORT=..." <<<"$out"
}
check "a busy port stops it, named, before anything starts" busy_port_named

# --command: builds, prints the command line, runs the tunnel. Its own
# process group, so that a stop reaches the script and what it started.
setsid "$root/scripts/try-locally.sh" --command >"$work/out" 2>"$work/err" &
script=$!
pids+=($script)
running() {
  local _
  for _ in $(seq 6000); do  # the build comes first: up to 10 minutes
    grep -q ' -> local 127.0.0.1:' "$work/out" && return 0
    kill -0 "$script" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 30 "$work/out" "$work/err" >&2
  return 1
}
check "--command builds and runs the command to its running line" running
prints_command() {
  grep -qF "  QM_BASE_URL=http://127.0.0.1:$http_port QM_TOKEN=try-test-token $build/quillmere-tunnel/quillmere-tunnel --stats 10" "$work/out"
}
check "it prints the command line it runs" prints_command
echoed() {
  python3 "$root/scripts/lib/udp_echoed.py" "$public_port" "through the command's tunnel"
}
check "a datagram comes back through the command's tunnel" echoed

kill -TERM -- "-$script" 2>/dev/null
stopped() {
  local _
  for _ in $(seq 100); do kill -0 "$script" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$script" 2>/dev/null && return 1
  wait "$script"
  local status=$?
  sed 's/^/  /' "$work/out"
  [ "$status" -eq 0 ] && grep -q ' Stopped$' "$work/out"
}
check "a stop ends the command cleanly and the script with status 0" stopped
# No process of its group is left, nothing accepts connections on its TCP
# port (its TIME_WAIT connections may stay a while) and its UDP ports can be
# bound again.
nothing_left() {
  python3 - "$script" "$http_port" "$public_port" "$local_port" <<'PY'
import glob, socket, sys
group, http, public, local = map(int, sys.argv[1:])
ok = True
for stat in glob.glob("/proc/[0-9]*/stat"):
    try:
        fields = open(stat).read().rsplit(")", 1)[1].split()
    except OSError:
        continue  # ended meanwhile
    if int(fields[2]) == group:
        print("try-locally: still running: process %s" % stat.split("/")[2], file=sys.stderr)
        ok = False
s = socket.socket()
s.settimeout(2)
if s.connect_ex(("127.0.0.1", http)) == 0:
    print("try-locally: TCP port %d still accepts connections" % http, file=sys.stderr)
    ok = False
for port in (public, local):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError as e:
        print("try-locally: UDP port %d is still taken: %s" % (port, e.strerror), file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
PY
}
check "nothing it started is left running or listening" nothing_left
finish

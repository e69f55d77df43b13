#!/bin/bash
# What a running tunnel with no traffic costs: the command (test driver
# build) against the loopback sandbox and an echo service, left alone for
# SECONDS with each data path backend in turn; prints the process's CPU time
# (user + system) over that window, per second of wall time.
#
#   bench/idle_cpu.sh BUILD_DIR [SECONDS] [BACKENDS]
#   e.g. bench/idle_cpu.sh build 20 epoll,io_uring
set -euo pipefail
build=${1:?usage: idle_cpu.sh BUILD_DIR [SECONDS] [BACKENDS]}
seconds=${2:-20}
backends=${3:-epoll,io_uring}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # FILE PATTERN
  for _ in $(seq 100); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  echo "idle_cpu: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

python3 "$root/scripts/lib/udp_echo.py" --who idle >"$work/echo" &
pids+=($!)
wait_for "$work/echo" '^READY'
local_port=$(awk '/^READY/ {print $2}' "$work/echo")
"$build/tools/qm-sandbox" --tunnel "idle-token:0:$local_port" >"$work/sandbox" &
pids+=($!)
wait_for "$work/sandbox" '^READY'
http_port=$(sed -n 's/^READY http=\([0-9]*\).*/\1/p' "$work/sandbox")
origin=http://127.0.0.1:$http_port

cpu_ns() {  # PID: nanoseconds on a CPU, all its threads together
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d", ns}'
}

printf '%-9s %8s %14s %12s\n' backend seconds "cpu ms/s" "cpu %"
for backend in ${backends//,/ }; do
  QM_BASE_URL=$origin QM_TOKEN=idle-token QM_DATA_PATH=$backend \
    "$build/tests/cli/cli_driver" "$origin/resolve" --json >"$work/cli.$backend" 2>&1 &
  cli=$!
  pids+=($cli)
  wait_for "$work/cli.$backend" '"stage":"Running"'
  sleep 1  # past the start-up
  before=$(cpu_ns "$cli")
  start=$(date +%s.%N)
  sleep "$seconds"
  after=$(cpu_ns "$cli")
  end=$(date +%s.%N)
  kill -INT "$cli"
  wait "$cli" || true
  awk -v t=$((after - before)) -v s="$start" -v e="$end" -v b="$backend" \
    'BEGIN { w = e - s; ms = t / 1e6 / w; printf "%-9s %8.1f %14.3f %12.4f\n", b, w, ms, ms / 10 }'
done

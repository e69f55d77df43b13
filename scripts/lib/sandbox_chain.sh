# Sourced by the package checks: the local chain a packaged command runs
# against, an echo service standing in for the user's UDP server and the
# native qm-sandbox with one tunnel to it.
#
#   start_chain WHO SANDBOX HTTP_PORT TOKEN SECONDS
#
# Expects $root, $work (a scratch folder) and the array pids (the processes
# to end). Sets local_port (the echo service's) and public_port (the
# tunnel's), empty when either did not get ready; the sandbox's standard
# error is in $work/sandbox.err. Both end by themselves after SECONDS.
#
#   await_running_line OUT TENTHS
#   has_running_line OUT ERR
#
# A packaged command's running line ("... -> local ...") in its output OUT:
# the wait for it (at most TENTHS tenths of a second), then the check, which
# shows OUT and the command's standard error ERR when it never came.
#
#   chain_ready
#
# The check that both got ready; otherwise it says which sandbox and port
# under the WHO of start_chain and shows the sandbox's standard error.
start_chain() {
  local who=$1 sandbox=$2 http_port=$3 token=$4 seconds=$5
  chain_who=$who chain_sandbox=$sandbox chain_http_port=$http_port
  python3 "$root/scripts/lib/udp_echo.py" --who "$who" --idle 300 >"$work/echo" &
  pids+=($!)
  for _ in $(seq 50); do grep -qs '^READY' "$work/echo" && break; sleep 0.1; done
  local_port=$(awk '/^READY/ {print $2}' "$work/echo")
  timeout "$seconds" "$sandbox" --http-port "$http_port" --tunnel "$token:0:${local_port:-9}" >"$work/sandbox" \
    2>"$work/sandbox.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -qs '^READY' "$work/sandbox" && break; sleep 0.1; done
  public_port=$(sed -n 's/^READY.* tunnel=[^ ]*:\([0-9]*\).*/\1/p' "$work/sandbox")
}

chain_ready() {
  [ -n "$local_port" ] && [ -n "$public_port" ] && return 0
  echo "$chain_who: the sandbox ($chain_sandbox, TCP port $chain_http_port) or the echo service did not get ready" >&2
  cat "$work/sandbox.err" >&2
  return 1
}

await_running_line() {
  for _ in $(seq "$2"); do grep -q ' -> local ' "$1" && return 0; sleep 0.1; done
  return 1
}

has_running_line() {
  grep -q ' -> local ' "$1" && return 0
  cat "$1" "$2" >&2
  return 1
}

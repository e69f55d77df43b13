# Sourced by the package checks: one line per check and a closing count.
#
#   check NAME COMMAND...   runs COMMAND; "$check_prefix: ok NAME" or
#                           "$check_prefix: FAILED NAME"
#   finish                  "$check_prefix: N passed, M failed", then exits
#                           (status 0 only when nothing failed)
#   with_scratch            makes the scratch folder $work and the lists
#                           pids (processes) and groups (process groups)
#                           that the checks start; at exit each is ended
#                           and the folder removed
#
# Expects check_prefix ("package", "package-windows").
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "$check_prefix: ok $name"
    passed=$((passed + 1))
  else
    echo "$check_prefix: FAILED $name"
    failed=$((failed + 1))
  fi
}
finish() {
  echo "$check_prefix: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
with_scratch() {
  work=$(mktemp -d)
  pids=()
  groups=()
  trap end_scratch EXIT
}
end_scratch() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # wine's processes outlive the one a check started: its whole group.
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

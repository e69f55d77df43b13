# Sourced by the package checks: one line per check and a closing count.
#
#   check NAME COMMAND...   runs COMMAND; "$check_prefix: ok NAME" or
#                           "$check_prefix: FAILED NAME"
#   finish                  "$check_prefix: N passed, M failed", then exits
#                           (status 0 only when nothing failed)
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

# Sourced by the test scripts: what a run's output says passed and failed.
#
#   ctest_counts FILE          "PASSED FAILED" over every CTest summary line
#                              ("N tests failed out of M") in FILE
#   closing_counts NAME FILE   "PASSED FAILED" from the last line
#                              "NAME: N passed, M failed" in FILE (0 0 if none)

ctest_counts() {
  local passed=0 failed=0 line
  while read -r line; do
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
      failed=$((failed + BASH_REMATCH[1]))
      passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    fi
  done < <(grep "tests failed out of" "$1")
  echo "$passed $failed"
}

closing_counts() {
  if [[ $(grep "^$1: [0-9]* passed, [0-9]* failed" "$2" | tail -n1) =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
  else
    echo "0 0"
  fi
}

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into build-fuzz/ and runs
# each for SECONDS (default 60), starting from the seeds in fuzz/corpus/<target>/
# copied to a temporary corpus, so the repository is never written. Prints
# the executions per target; exits non-zero when any target finds a crash,
# leaving the crashing input in build-fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
targets=(formats_fuzz answers_fuzz config_fuzz encoders_fuzz)

# setup.sh installs the compiler packages (clang, libclang-rt-14-dev) with the rest.
CC=clang CXX=clang++ QM_TARGETS=fuzzers "$root/scripts/setup.sh" "$build" \
  -DQM_BUILD_FUZZ=ON -DQM_BUILD_UI=OFF -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$build/findings/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/"
  # Answers may be up to 1 MiB and frames up to 65,535 bytes; 64 KiB inputs
  # keep every target fast while covering the frames whole.
  (cd "$work" && "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
     -artifact_prefix="$build/findings/$t/" "$work/$t" >"$work/$t.log" 2>&1)
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $t passed, ${runs:-0} executions in ${seconds}s"
    passed=$((passed + 1))
  else
    echo "fuzz: $t FAILED (exit $rc) after ${runs:-?} executions:"
    grep -E -A20 '^==[0-9]+==|property violated|runtime error|uncaught exception|deadly signal' "$work/$t.log" | head -60
    echo "fuzz: the input is in $build/findings/$t/"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

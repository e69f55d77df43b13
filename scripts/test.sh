#!/usr/bin/env bash
# Builds and runs every test: once in an optimised build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the engine's tests (the
# threads of the runner) under ThreadSanitizer; then fuzzing, the Debian
# package, scripts/try-locally.sh, and the Windows build under wine.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/scripts/lib/counts.sh"
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
status=0

# Each phase's wall time, printed as a table at the end.
timings=()
phase_start=$SECONDS
phase_done() {  # label
  timings+=("$(printf '%6d s  %s' $((SECONDS - phase_start)) "$1")")
  phase_start=$SECONDS
}

run_ctest() {  # build dir, label, extra ctest args
  local dir=$1 label=$2
  shift 2
  echo "== tests: $label"
  ctest --test-dir "$dir" -j"$jobs" --timeout 300 "$@" | tee -a "$summary" || status=1
}

# The optimised build is the package's Release build: the package phase below
# packs these same objects, so what the tests passed is what gets installed.
scripts/setup.sh "$root/build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=ON || exit 1
phase_done "build: optimised (with the packages it installs)"
run_ctest build "optimised"
phase_done "tests: optimised"

scripts/setup.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQM_BUILD_BENCH=OFF \
  "-DQM_SANITIZE=address;undefined" || exit 1
phase_done "build: address + undefined behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan "address + undefined behaviour sanitizers"
phase_done "tests: address + undefined behaviour sanitizers"

QM_TARGETS="engine_tests engine_run_tests qm-sandbox" scripts/setup.sh "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_BENCH=OFF \
  -DQM_BUILD_UI=OFF -DQM_SANITIZE=thread || exit 1
phase_done "build: thread sanitizer (engine)"
# The sandbox service the tests start is instrumented too; the suppressions
# cover the uninstrumented HTTP library it uses.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  run_ctest build-tsan "thread sanitizer (engine)" -E '_NOT_BUILT|^service[.]'
phase_done "tests: thread sanitizer (engine)"

# Each fuzz target for a short bounded time: a surviving target counts as
# one passed test, a finding as one failed.
echo "== fuzzing"
if ! scripts/fuzz.sh 15 | tee -a "$summary"; then
  status=1
  # A build that failed ran no target: it counts as one failed all the same.
  grep -q '^fuzz: .* FAILED' "$summary" || echo "fuzz: the targets FAILED to build" | tee -a "$summary"
fi
phase_done "fuzzing (build and runs)"

# The Debian package: built, inspected, and both programs run from it. It is
# built in the optimised build's folder, where only what the package's own
# settings change (the lookup URL aimed at the sandbox, no tests) is compiled
# again; the folder gets its test configuration back afterwards.
echo "== package"
QM_PKG_BUILD="$root/build" scripts/package_test.sh | tee -a "$summary" || status=1
cmake -S "$root" -B "$root/build" -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=ON -UQM_DOH_URL >/dev/null || status=1
phase_done "package (build and checks)"

# scripts/try-locally.sh as a new user runs it: its ports, and the command
# mode's tunnel against the sandbox.
echo "== try-locally"
scripts/try_locally_test.sh | tee -a "$summary" || status=1
phase_done "try-locally (build and checks)"

# The engine, the service client and the command cross-built for Windows and
# run under wine: its own closing line ("windows: N passed, M failed") counts.
echo "== windows"
windows_log=$(mktemp)
scripts/windows_test.sh | tee "$windows_log" || status=1
grep '^windows: [0-9]* passed, [0-9]* failed' "$windows_log" | tail -n1 >>"$summary" ||
  echo "windows: 0 passed, 1 failed" >>"$summary"
rm -f "$windows_log"
phase_done "windows (prefix, cross build, tests under wine)"

# One closing line over the runs.
read -r passed failed < <(ctest_counts "$summary")
fuzz_passed=$(grep -c '^fuzz: .* passed, [0-9]* executions' "$summary")
fuzz_failed=$(grep -c '^fuzz: .* FAILED' "$summary")
passed=$((passed + fuzz_passed)) failed=$((failed + fuzz_failed))
package_passed=$(grep -c '^package: ok ' "$summary")
package_failed=$(grep -c '^package: FAILED ' "$summary")
passed=$((passed + package_passed)) failed=$((failed + package_failed))
try_passed=$(grep -c '^try-locally: ok ' "$summary")
try_failed=$(grep -c '^try-locally: FAILED ' "$summary")
passed=$((passed + try_passed)) failed=$((failed + try_failed))
read -r windows_passed windows_failed < <(closing_counts windows "$summary")
passed=$((passed + windows_passed)) failed=$((failed + windows_failed))
echo "== phases"
printf '%s\n' "${timings[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]

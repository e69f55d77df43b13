#!/usr/bin/env bash
# Cross-builds the engine, the service client, the headless command and their
# tests for Windows (mingw-w64) and runs the tests under wine.
#
#   scripts/windows_test.sh [extra cmake arguments...]
#
# The Windows libraries come from scripts/windows_deps.sh (a prefix cached
# in $QM_WINDOWS_CACHE, default /var/cache/quillmere-windows); the build goes
# to build-windows/. Tests run through the toolchain's emulator (wine) in the
# prefix's own wine prefix, never ~/.wine. The tests that need the sandbox
# get it from the sandbox launcher, a Linux program built with the Linux
# qm-sandbox in build-windows-host/ and running for the length of the tests
# on 127.0.0.1 (QM_SANDBOX_LAUNCHER). The last line is
# "windows: N passed, M failed".
#
# The window (udp-ui.exe and its test suites) is built against the static
# Qt that scripts/windows_deps.sh caches beside the prefix; its suites run
# on Qt's offscreen platform, and scripts/window_windows_test.sh checks the
# program and runs it end to end on a virtual X display.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build-windows
host_build=$root/build-windows-host
export CTEST_OUTPUT_ON_FAILURE=1

. "$root/scripts/lib/windows_build.sh"
. "$root/scripts/lib/counts.sh"
{ read -r windows_qt_prefix; read -r prefix; } < <(windows_prefixes)
[ -d "${windows_qt_prefix:-}" ] || { echo "windows: 0 passed, 1 failed (no Qt prefix)"; exit 1; }
[ -d "$prefix" ] || { echo "windows: 0 passed, 1 failed (no Windows prefix)"; exit 1; }

export WINEPREFIX=${QM_WINEPREFIX:-$prefix/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

[ -f /work/ccache.env ] && . /work/ccache.env
summary=$(mktemp)
package_log=$(mktemp)
window_log=$(mktemp)
port_file=$(mktemp -u)
launcher_pid=
trap 'rm -f "$summary" "$package_log" "$window_log" "$port_file"; [ -z "$launcher_pid" ] || kill "$launcher_pid" 2>/dev/null; wineserver -k 2>/dev/null || true' EXIT

# The Linux sandbox and its launcher, for the tests that run the sandbox.
start_launcher() {
  cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQM_BUILD_UI=OFF -DQM_BUILD_BENCH=OFF \
    -DQM_WINDOWS_CLI_DRIVER="$build/tests/cli/cli_driver.exe" -DQM_WINEPREFIX="$WINEPREFIX" >/dev/null &&
    nice cmake --build "$host_build" -j"$(nproc)" --target qm-sandbox sandbox_launcher || return 1
  "$host_build/tests/common/sandbox_launcher" "$port_file" &
  launcher_pid=$!
  for _ in $(seq 100); do
    [ -s "$port_file" ] && break
    kill -0 "$launcher_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  [ -s "$port_file" ] || return 1
  export QM_SANDBOX_LAUNCHER="127.0.0.1:$(cat "$port_file")"
}

# One wine server for the whole run, so each test does not start its own,
# with its background services (services.exe, winedevice.exe, ...) started
# here with no standard handles of ours: started by a test, they would hold
# that test's output pipe open and ctest would wait on it until the time-out.
start_wine() {
  local wine
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  # A server still running (from the dependencies' smoke test) ends by
  # itself shortly and takes its services along: wait for it first.
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p >/dev/null 2>&1 || true
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

status=0
start_wine
if ! start_launcher; then
  echo "windows: the sandbox launcher did not start"
  status=1
elif windows_configure "$build" "$prefix" -DQM_BUILD_TESTS=ON "$@" >/dev/null &&
   nice cmake --build "$build" -j"$(nproc)"; then
  # Under wine, on a loaded machine, a process now and then ends at its
  # start with no output, or (a GUI one) gets no timer messages for tens of
  # seconds, so that a test waiting on the window's 100 ms status pump times
  # out. A test that fails here runs once more; one that fails twice fails.
  # The same tests run natively, once each, in the Linux phases. The window
  # tests run on their own after the rest.
  ctest --test-dir "$build" -j"$(nproc)" --timeout 300 -E '^ui[.]' --repeat until-pass:2 | tee "$summary" || status=1
  ctest --test-dir "$build" -j"$(nproc)" --timeout 300 -R '^ui[.]' --repeat until-pass:2 | tee -a "$summary" || status=1
  # The command end to end: a Linux test drives cli_driver.exe under wine
  # against the native sandbox and an echo service.
  if [ -f "$build/tests/cli/cli_driver.exe" ]; then
    if nice cmake --build "$host_build" -j"$(nproc)" --target windows_command_tests; then
      ctest --test-dir "$host_build" -R '^windows[.]' --timeout 300 | tee -a "$summary" || status=1
    else
      echo "windows: the end-to-end test failed to build"
      status=1
    fi
  fi
  # The window: the program's build checked, then the program run end to
  # end under wine against the native sandbox and an echo service.
  QM_WINDOWS_PREFIX="$prefix" QM_WINDOWS_QT_PREFIX="$windows_qt_prefix" \
    QM_SANDBOX="$host_build/tools/qm-sandbox" scripts/window_windows_test.sh "$build" | tee "$window_log" || status=1
  # The zip: built by scripts/package_windows.sh and checked, its .cmd run
  # under wine against the same native sandbox.
  QM_SANDBOX="$host_build/tools/qm-sandbox" scripts/package_windows_test.sh | tee "$package_log" || status=1
else
  echo "windows: the cross build failed"
  status=1
fi

read -r passed failed < <(ctest_counts "$summary")
read -r package_passed package_failed < <(closing_counts package-windows "$package_log")
read -r window_passed window_failed < <(closing_counts window-windows "$window_log")
passed=$((passed + package_passed + window_passed)) failed=$((failed + package_failed + window_failed))
# A build that fails counts as one failed test so the total never hides it.
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]

#!/usr/bin/env bash
# Cross-builds the engine, the service client, the headless command and their
# tests for Windows (mingw-w64) and runs the tests under wine.
#
#   scripts/windows_test.sh [extra cmake arguments...]
#
# The Windows libraries come from scripts/windows_deps.sh (a prefix cached
# in $QM_WINDOWS_CACHE, default /var/cache/quillmere-windows); the build goes
# to build-windows/. Tests run through the toolchain's emulator (wine) in the
# prefix's own wine prefix, never ~/.wine. The last line is
# "windows: N passed, M failed".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build-windows
export CTEST_OUTPUT_ON_FAILURE=1

. "$root/scripts/lib/windows_build.sh"
prefix=$(windows_prefix)
[ -d "$prefix" ] || { echo "windows: 0 passed, 1 failed (no Windows prefix)"; exit 1; }

export WINEPREFIX=$prefix/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

[ -f /work/ccache.env ] && . /work/ccache.env
summary=$(mktemp)
trap 'rm -f "$summary"; wineserver -k 2>/dev/null || true' EXIT

status=0
if windows_configure "$build" "$prefix" "$@" >/dev/null &&
   nice cmake --build "$build" -j"$(nproc)"; then
  # One wine server for the whole run, so each test does not start its own.
  wineserver -p 2>/dev/null || true
  ctest --test-dir "$build" -j"$(nproc)" --timeout 300 | tee "$summary" || status=1
else
  echo "windows: the cross build failed"
  status=1
fi

passed=0 failed=0
if [[ $(grep "tests failed out of" "$summary") =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=${BASH_REMATCH[1]}
  passed=$((BASH_REMATCH[2] - failed))
fi
# A build that fails counts as one failed test so the total never hides it.
[ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]

#!/usr/bin/env bash
# Builds the Debian package quillmere-tunnel_<version>_<arch>.deb with CPack
# from a Release build without tests or benchmarks, and checks it with
# lintian. Prints the package's path as its last line.
#
#   scripts/package.sh [BUILD_DIR] [extra cmake arguments...]
#
# A release package is built without extra arguments: it then finds its
# service through the built-in QM_SERVICE_HOST and QM_DOH_URL. The package
# test (scripts/package_test.sh) passes -DQM_DOH_URL=... to aim it at the
# local sandbox instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-pkg}
shift || true

packages=(dpkg-dev fakeroot file lintian gzip)
. "$root/scripts/lib/packages.sh"
ensure_packages package "${packages[@]}"

"$root/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF "$@" >&2
rm -f "$build"/quillmere-tunnel_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/quillmere-tunnel_*.deb)

echo "package: lintian $deb" >&2
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
[ -z "$lintian_out" ] || echo "$lintian_out" >&2
if grep -q '^E: ' <<< "$lintian_out"; then
  echo "package: lintian reports errors" >&2
  exit 1
fi
echo "$deb"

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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "package: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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

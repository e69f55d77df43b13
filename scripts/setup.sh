#!/usr/bin/env bash
# Installs what the build, the program and the tests need (Debian packages),
# then configures and builds. Safe to run again: it installs only what is
# missing and rebuilds only what changed.
#
#   scripts/setup.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true

packages=(
  cmake ninja-build g++ pkg-config
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev ca-certificates openssl
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  libgtest-dev libgmock-dev libcpp-httplib-dev python3 liburing-dev
  prometheus-cpp-dev libsystemd-dev
  clang libclang-rt-14-dev
)

. "$root/scripts/lib/packages.sh"
ensure_packages setup "${packages[@]}"

cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
# QM_TARGETS narrows the build (the sanitizer runs need only some targets).
read -r -a targets <<< "${QM_TARGETS:-all}"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Sourced by the scripts that cross-build for Windows (windows_test.sh,
# package_windows.sh): the cached Windows prefix and the cross configure.
#
#   windows_prefix                       prints the prefix (scripts/windows_deps.sh)
#   windows_prefixes                     prints the Qt prefix, then the prefix, a line each
#   windows_configure BUILD PREFIX [extra cmake arguments...]
#
# With $windows_qt_prefix set (the first line of windows_prefixes), the
# configure builds the window too, against that Qt.
# The extra arguments come last, so they override the defaults here
# (package_windows.sh passes -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF).
# Both expect $root, the clone's top folder.

windows_prefix() {
  "$root/scripts/windows_deps.sh" "${QM_WINDOWS_CACHE:-/var/cache/quillmere-windows}" | tail -n1
}

windows_prefixes() {
  "$root/scripts/windows_deps.sh" "${QM_WINDOWS_CACHE:-/var/cache/quillmere-windows}" | tail -n2
}

windows_configure() {
  local build=$1 prefix=$2 ui=(-DQM_BUILD_UI=OFF)
  shift 2
  [ -z "${windows_qt_prefix:-}" ] || ui=(-DQM_BUILD_UI=ON -DQM_WINDOWS_QT_PREFIX="$windows_qt_prefix")
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQM_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ui[@]}" -DQM_BUILD_BENCH=OFF "$@"
}

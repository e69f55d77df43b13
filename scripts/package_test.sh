#!/usr/bin/env bash
# Builds the Debian package and checks it: its files, its dependencies,
# lintian, the desktop entry and the service unit, then both programs from
# the package against the local sandbox. With CI set (a throwaway machine,
# as root) the package is installed with apt-get and removed again at the
# end; otherwise it is unpacked into a temporary folder and run from there.
#
#   scripts/package_test.sh
#
# Prints one line per check ("package: ok NAME" or "package: FAILED NAME")
# and closes with "package: N passed, N failed".
#
# The package built here finds the relay through the sandbox: it is built
# with -DQM_DOH_URL=http://127.0.0.1:PORT/resolve. A release package is built
# without it (scripts/package.sh alone), with the service's own lookup URL.
#
# Environment: QM_PKG_BUILD (build folder, default build-pkg-test),
# QM_PKG_HTTP_PORT (the sandbox's HTTP port baked into that build, 18787),
# QM_PKG_SHOTS (where the window's screenshot goes, default the build folder).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_PKG_BUILD:-$root/build-pkg-test}
http_port=${QM_PKG_HTTP_PORT:-18787}
shots=${QM_PKG_SHOTS:-$build}
token=pkg-test-token

check_prefix=package
. "$root/scripts/lib/checks.sh"

# What the checks and the programs under Xvfb need.
packages=(dpkg-dev fakeroot file lintian desktop-file-utils xvfb xauth xdotool x11-utils imagemagick python3)
. "$root/scripts/lib/packages.sh"
. "$root/scripts/lib/sandbox_chain.sh"
ensure_packages package "${packages[@]}"

work=$(mktemp -d)
pids=()
installed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((installed)); then apt-get remove -y -qq quillmere-tunnel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the build

deb=$(timeout 1800 "$root/scripts/package.sh" "$build" -DQM_DOH_URL="http://127.0.0.1:$http_port/resolve" \
        2>"$work/package.log" | tail -n 1)
built() {
  [ -f "$deb" ] && [[ $(basename "$deb") =~ ^quillmere-tunnel_[0-9][^_]*_[a-z0-9]+\.deb$ ]] && return 0
  tail -n 30 "$work/package.log" >&2
  return 1
}
check "built $(basename "${deb:-none}")" built
[ -f "$deb" ] || finish

version=$(dpkg-deb -f "$deb" Version)
# The command comes with its unit and its man page once it is part of the build.
with_command=0
[ -x "$build/quillmere-tunnel/quillmere-tunnel" ] && with_command=1

# ------------------------------------------------------------- its contents

dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's| \./| /|' >"$work/contents"
echo "package: contents of $(basename "$deb"):"
sed 's/^/  /' "$work/contents"
expected=(
  /usr/bin/udp-ui
  /usr/share/man/man1/udp-ui.1.gz
  /usr/share/applications/quillmere-tunnel.desktop
  /usr/share/icons/hicolor/scalable/apps/quillmere-tunnel.svg
  /usr/share/doc/quillmere-tunnel/copyright
  /usr/share/doc/quillmere-tunnel/changelog.gz
)
icon_sizes=(16 22 24 32 48 64 128 256)
for size in "${icon_sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/quillmere-tunnel.png")
done
if ((with_command)); then
  expected+=(/usr/bin/quillmere-tunnel /usr/lib/systemd/system/quillmere-tunnel@.service)
  [ -f "$root/quillmere-tunnel/quillmere-tunnel.1" ] && expected+=(/usr/share/man/man1/quillmere-tunnel.1.gz)
fi
holds_files() {
  local f ok=0
  for f in "${expected[@]}"; do
    grep -q " $f\$" "$work/contents" || { echo "package: missing $f" >&2; ok=1; }
  done
  # Programs executable by all, data files not executable.
  grep -q '^-rwxr-xr-x /usr/bin/udp-ui$' "$work/contents" || { echo "package: udp-ui is not 0755" >&2; ok=1; }
  return $ok
}
check "files" holds_files

unpacked=$work/root
dpkg-deb -x "$deb" "$unpacked"

# Each icon is a picture of the size its folder names; the scalable one is SVG.
icons_sized() {
  local size ok=0 what
  for size in "${icon_sizes[@]}"; do
    what=$(file -b "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/quillmere-tunnel.png")
    [[ $what == "PNG image data, $size x $size, "* ]] || { echo "package: the ${size} px icon is $what" >&2; ok=1; }
  done
  what=$(file -b "$unpacked/usr/share/icons/hicolor/scalable/apps/quillmere-tunnel.svg")
  [[ $what == SVG* ]] || { echo "package: the scalable icon is $what" >&2; ok=1; }
  return $ok
}
check "icons in every hicolor size and scalable" icons_sized

has_depends() {
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "package: Depends: $depends"
  [[ $depends == *libqt6widgets6* && $depends == *libcurl* && $depends == *libc6* ]]
}
check "dependencies from the shared libraries" has_depends

lintian_clean() {
  local out
  out=$(lintian --tag-display-limit 0 "$deb" 2>&1)
  echo "package: lintian says:"
  if [ -n "$out" ]; then sed 's/^/  /' <<<"$out"; else echo "  (nothing)"; fi
  ! grep -q '^E: ' <<<"$out"
}
check "lintian reports no error" lintian_clean

# The maintainer scripts make the tokens' folder, root's alone, where the man
# page's service example puts a token; an administrator's own mode stays, and
# a purge takes the folder only when it is empty. Run here against a root of
# their own (DPKG_ROOT, as dpkg sets it); the installed system's folder is
# checked after apt-get below.
mkdir -p "$work/control" "$work/dpkg-root/etc"
dpkg-deb -e "$deb" "$work/control"
token_folder() {
  local ok=0 dir=$work/dpkg-root/etc/quillmere-tunnel mode example
  DPKG_ROOT=$work/dpkg-root sh "$work/control/postinst" configure || ok=1
  mode=$(stat -c %a "$dir" 2>/dev/null)
  [ "$mode" = 700 ] || { echo "package: postinst made $dir with mode '${mode:-none}'" >&2; ok=1; }
  # The man page's example, its /etc/ under the test's root.
  example=$(gzip -dc "$unpacked/usr/share/man/man1/quillmere-tunnel.1.gz" |
    sed -n '/^install -m 600 \/dev\/null \/etc\/quillmere-tunnel\//,/^echo /p')
  [ -n "$example" ] || { echo "package: the man page has no token example" >&2; ok=1; }
  (
    TOKEN=$token
    set -e
    eval "${example//\/etc\//$work/dpkg-root/etc/}"
  ) || { echo "package: the man page's example failed: $example" >&2; ok=1; }
  [ "$(cat "$dir/game.token" 2>/dev/null)" = "$token" ] || { echo "package: the example wrote no token" >&2; ok=1; }
  chmod 750 "$dir"
  DPKG_ROOT=$work/dpkg-root sh "$work/control/postinst" configure || ok=1
  [ "$(stat -c %a "$dir")" = 750 ] || { echo "package: postinst changed a folder that was there" >&2; ok=1; }
  DPKG_ROOT=$work/dpkg-root sh "$work/control/postrm" purge || ok=1
  [ -f "$dir/game.token" ] || { echo "package: a purge removed a token" >&2; ok=1; }
  rm "$dir/game.token"
  DPKG_ROOT=$work/dpkg-root sh "$work/control/postrm" purge || ok=1
  [ ! -e "$dir" ] || { echo "package: a purge left the empty folder" >&2; ok=1; }
  return $ok
}
if ((with_command)); then
  check "the tokens' folder is made, mode 700, and the man page's example works in it" token_folder
fi

check "desktop entry valid" desktop-file-validate "$unpacked/usr/share/applications/quillmere-tunnel.desktop"
if ((with_command)) && command -v systemd-analyze >/dev/null; then
  unit_valid() {
    # The unit as installed, its ExecStart pointing into the unpacked tree
    # when the package is not installed.
    mkdir -p "$work/units"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$unpacked/usr/bin/|" \
      "$unpacked/usr/lib/systemd/system/quillmere-tunnel@.service" >"$work/units/quillmere-tunnel@.service"
    local out rc
    out=$(systemd-analyze verify --man=no "$work/units/quillmere-tunnel@.service" 2>&1)
    rc=$?
    [ -z "$out" ] || echo "$out" >&2
    [ "$rc" -eq 0 ] && ! grep -qi 'quillmere-tunnel@' <<<"$out"
  }
  check "service unit verifies" unit_valid
fi
if ((with_command)); then
  # What keeps a tunnel under systemd alive without hammering the service:
  # it renews (a drop-in can empty QM_RENEW), a failed run is run again by
  # the command after a growing wait (--retry), a usage error is final.
  unit_pinned() {
    local line ok=0
    for line in \
      'Environment=QM_RENEW=--auto-renew' \
      'ExecStart=/usr/bin/quillmere-tunnel --token-file ${CREDENTIALS_DIRECTORY}/token --retry $QM_RENEW' \
      'Restart=on-failure' \
      'RestartSec=5' \
      'RestartPreventExitStatus=2' \
      'SystemCallFilter=io_uring_setup io_uring_enter io_uring_register'; do
      grep -qFx -- "$line" "$unpacked/usr/lib/systemd/system/quillmere-tunnel@.service" ||
        { echo "package: the unit lacks the line $line" >&2; ok=1; }
    done
    return $ok
  }
  check "service unit renews, retries, keeps a usage error, allows the ring" unit_pinned
fi

# ----------------------------------------------- the programs, as installed

if [ -n "${CI:-}" ] && [ "$(id -u)" -eq 0 ]; then
  if DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1; then
    installed=1
  else
    tail -n 20 "$work/apt.log" >&2
  fi
  check "installed with apt-get" test "$installed" -eq 1
  check "installed: /etc/quillmere-tunnel is root's, mode 700" \
    test "$(stat -c '%a %U' /etc/quillmere-tunnel 2>/dev/null)" = "700 root"
  bin=/usr/bin
else
  bin=$unpacked/usr/bin
fi

sandbox=$root/build/tools/qm-sandbox
[ -x "$sandbox" ] || sandbox=$build/tools/qm-sandbox

# The echo service stands in for the user's UDP server.
start_chain package "$sandbox" "$http_port" "$token" 130
check "sandbox ready" chain_ready
[ -n "$public_port" ] || finish

export QM_BASE_URL=http://127.0.0.1:$http_port QM_LOCAL_HOST=127.0.0.1
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

# One datagram to the tunnel's public port must come back from the echo
# service through the tunnel; tries for up to 10 seconds.
echoed() {
  python3 "$root/scripts/lib/udp_echoed.py" "$public_port" "through the tunnel"
}

if [ -x "$bin/quillmere-tunnel" ]; then
  printf '%s\n' "$token" >"$work/token"
  chmod 600 "$work/token"
  timeout 60 "$bin/quillmere-tunnel" --token-file "$work/token" >"$work/cli.out" 2>"$work/cli.err" &
  cli=$!
  pids+=($cli)
  await_running_line "$work/cli.out" 100
  check "quillmere-tunnel reaches its running line" has_running_line "$work/cli.out" "$work/cli.err"
  check "quillmere-tunnel echoes a datagram through the tunnel" echoed
  kill -TERM "$cli" 2>/dev/null
  wait "$cli"
  cli_status=$?
  echo "package: quillmere-tunnel printed:"
  sed 's/^/  /' "$work/cli.out"
  check "quillmere-tunnel exits 0 on SIGTERM" test "$cli_status" -eq 0

  # The unit's own command line, expanded as systemd expands it (the
  # credential folder for ${CREDENTIALS_DIRECTORY}, QM_RENEW's words for
  # $QM_RENEW): the tunnel runs and the service sees a renewal.
  unit=$unpacked/usr/lib/systemd/system/quillmere-tunnel@.service
  mkdir -p "$work/credentials"
  cp "$work/token" "$work/credentials/token"
  command_line=$(sed -n 's/^ExecStart=//p' "$unit")
  command_line=${command_line//'${CREDENTIALS_DIRECTORY}'/$work/credentials}
  command_line=${command_line//'$QM_RENEW'/$(sed -n 's/^Environment=QM_RENEW=//p' "$unit")}
  read -ra unit_argv <<<"${command_line/#\/usr\/bin\//$bin/}"
  timeout 60 "${unit_argv[@]}" >"$work/unit.out" 2>"$work/unit.err" &
  unit_cli=$!
  pids+=($unit_cli)
  unit_renews() {
    local _
    for _ in $(seq 100); do
      python3 - "http://127.0.0.1:$http_port/debug/events" "$token" <<'PY' && return 0
import json, sys, urllib.request
events = json.load(urllib.request.urlopen(sys.argv[1], timeout=5))
sys.exit(0 if any(e.get("t") == "renew" and e.get("token") == sys.argv[2] for e in events) else 1)
PY
      sleep 0.1
    done
    echo "package: the unit's command line (${unit_argv[*]}) made no renewal" >&2
    cat "$work/unit.out" "$work/unit.err" >&2
    return 1
  }
  check "the unit's command line runs the tunnel and renews it" unit_renews
  kill -TERM "$unit_cli" 2>/dev/null
  wait "$unit_cli"
  check "the unit's command line exits 0 on SIGTERM" test "$?" -eq 0
else
  echo "package: no quillmere-tunnel in this build; its checks are left out"
fi

# The window under Xvfb: it shows itself with the menu entry's window class,
# Start (clicked where the button sits) runs the tunnel, the screenshot shows
# it running, and it closes.
window_runs() {
  QM_TOKEN=$token timeout 60 xvfb-run -a -s "-screen 0 800x600x24" \
    bash "$root/scripts/package_window.sh" "$bin/udp-ui" "$shots/udp-ui-running.png" "$public_port" \
    "$unpacked/usr/share/applications/quillmere-tunnel.desktop" \
    >"$work/window.log" 2>&1
  local status=$?
  sed 's/^/  /' "$work/window.log"
  return $status
}
check "udp-ui shows its window (its class the entry's), runs a tunnel from Start, closes" window_runs

if ((installed)); then
  removed() {
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get remove -y -qq quillmere-tunnel >/dev/null 2>&1 &&
      ! [ -e /usr/bin/udp-ui ]
  }
  check "removed with apt-get" removed && installed=0
fi
finish

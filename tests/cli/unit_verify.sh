#!/usr/bin/env bash
# The packaged service unit as systemd reads it: systemd-analyze verify, with
# ExecStart pointing at the command just built. Skipped (77) where the
# machine has no systemd-analyze or the build has no command.
#
#   unit_verify.sh UNIT_FILE COMMAND
set -euo pipefail
unit=$1
command=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
# A build of a few targets (the thread sanitizer's) has no command to name.
[ -x "$command" ] || { echo "the command is not built here: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/quillmere-tunnel |ExecStart=$command |" "$unit" >"$work/quillmere-tunnel@.service"
out=$(systemd-analyze verify --man=no "$work/quillmere-tunnel@.service" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# Anything said about the unit itself is a fault (other units' noise is not).
! grep -qi 'quillmere-tunnel@' <<<"$out"
for line in Type=notify NotifyAccess=main WatchdogSec=30 TimeoutStartSec=infinity; do
  grep -qFx -- "$line" "$unit" || { echo "the unit lacks $line"; exit 1; }
done

#!/usr/bin/env bash
# Runs cross_drive_bench against another drive made for it in a mount namespace of its own: a
# loop-mounted ext4 image (the default), or a tmpfs. The library is on a loop-mounted ext4 image of
# its own too, so that the figures do not depend on how the machine's own disk is mounted (a root
# mounted with online discard makes every deletion wait for the disk). Needs root (or a user
# namespace that may mount). See bench/README.md, cross_drive_bench.
# Usage: bench/cross_drive_bench.sh [build folder (default build/bench)] [ext4|tmpfs] [files (3000)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/bench}" && pwd)"
kind="${2:-ext4}"
files="${3:-3000}"
program="$build/bench/cross_drive_bench"
[ -x "$program" ] || { echo "missing $program (build the cross_drive_bench target)" >&2; exit 1; }

work="$(mktemp -d /tmp/playvane-cross-drive.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/drive" "$work/library"
truncate -s 1G "$work/library.img"
mkfs.ext4 -q -F "$work/library.img"
if [ "$kind" = ext4 ]; then
  truncate -s 1G "$work/drive.img"
  mkfs.ext4 -q -F "$work/drive.img"
  mount_drive="mount -o loop '$work/drive.img' '$work/drive'"
else
  mount_drive="mount -t tmpfs -o size=1g tmpfs '$work/drive'"
fi
unshare --mount --propagation private sh -c \
  "mount -o loop '$work/library.img' '$work/library' && $mount_drive &&
   TMPDIR='$work/library' '$program' '$work/drive' '$files'"

#!/bin/sh
# Runs a test program in a mount namespace of its own, where it may bind-mount a file over one of
# /proc (a copy of /proc/stat whose btime has moved, as a clock step moves it) without touching
# the machine's. The program is told the namespace it must not be in, so that it refuses to mount
# anything where it was not started by this script.
#
# Exits 77 (skipped) where no mount namespace can be made: neither as root nor in a user namespace.
outer=$(readlink /proc/self/ns/mnt)
for flags in "" "--map-root-user"; do
  if unshare $flags --mount true 2>/dev/null; then
    PLAYVANE_TEST_OUTER_MOUNTS="$outer" exec unshare $flags --mount --propagation private "$@"
  fi
done
echo "no mount namespace can be made here" >&2
exit 77

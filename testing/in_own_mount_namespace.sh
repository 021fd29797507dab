#!/bin/sh
# Runs a test program in a mount namespace of its own, where it may mount (a copy of /proc/stat
# over the real one, a player's folder bind-mounted inside a game's folder) without touching the
# machine's. The program is told the namespace it must not be in, so that it refuses to mount
# anything where it was not started by this script (playvane/testing/bind_mount.h).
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

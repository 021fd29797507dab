#!/bin/sh
# Runs a test program in a mount namespace of its own, where it may mount (a copy of /proc/stat
# over the real one, a player's folder bind-mounted inside a game's folder) without touching the
# machine's. The program is told the namespace it must not be in, so that it refuses to mount
# anything where it was not started by this script (playvane/testing/bind_mount.h).
#
# A keeper stays in the namespace until the program and every other process there have ended. A
# FUSE driver of a block drive (exFAT, NTFS) that is the last process of its namespace tears the
# namespace down as it exits, and its drive's unmount then waits for the driver's own answer, for
# good, and every sync(2) on the machine with it: that is what a test killed on its time-out, or
# dead of a fault, left behind, its drivers ending with it. The keeper is no child of the program,
# so a time-out that kills the program and its children leaves it; it changes nothing.
#
# Exits 77 (skipped) where no mount namespace can be made: neither as root nor in a user namespace.
if [ "${1:-}" = "--keep-namespace-until-gone" ]; then
  program=$2
  ns=$(readlink /proc/self/ns/mnt)
  while kill -0 "$program" 2>/dev/null; do sleep 0.2; done
  # The program's drivers end once it has (they are killed with it): a minute at most, in case a
  # process that outlives tests (a daemon of their own) stays.
  rounds=0
  while [ "$rounds" -lt 300 ]; do
    others=no
    for p in /proc/[0-9]*; do
      [ "$p" = "/proc/$$" ] && continue
      if [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ]; then
        others=yes
        break
      fi
    done
    [ "$others" = no ] && exit 0
    sleep 0.2
    rounds=$((rounds + 1))
  done
  exit 0
fi

outer=$(readlink /proc/self/ns/mnt)
keeper=$(readlink -f "$0")
for flags in "" "--map-root-user"; do
  if unshare $flags --mount true 2>/dev/null; then
    PLAYVANE_TEST_OUTER_MOUNTS="$outer" exec unshare $flags --mount --propagation private /bin/sh -c '
      (setsid /bin/sh "$0" --keep-namespace-until-gone $$ </dev/null >/dev/null 2>&1 &)
      exec "$@"' "$keeper" "$@"
  fi
done
echo "no mount namespace can be made here" >&2
exit 77

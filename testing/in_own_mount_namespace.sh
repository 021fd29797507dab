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
# The program's drivers end once it has (they are killed with it), so the keeper stays a minute at
# most after the program's end, in case a process that outlives tests (a daemon of their own)
# stays; PLAYVANE_KEEPER_GRACE_SECONDS sets another bound, for the keeper's own test
# (tests/in_own_mount_namespace_test.sh). The bound is kept by the time since boot, which no step
# of the wall clock moves, and the keeper looks at the machine's processes with the shell's own
# test, starting no process for each: a loaded machine slows it little, and it takes little from
# one. The program is known by its pid and the time it started, so that its pid given out again to
# another process, once it has ended, is not taken for it.
#
# Exits 77 (skipped) where no mount namespace can be made: neither as root nor in a user namespace.

# Sets started to the time process $1 started (field 22 of its stat, in clock ticks since boot),
# or to nothing where it has ended (a zombie has ended too). Its name (field 2) may hold spaces and
# parentheses, so the fields are counted after the last ") ".
start_time_of() {
  started=
  read -r stat 2>/dev/null </proc/"$1"/stat || return 0
  set -- ${stat##*) }
  case $1 in Z|X|x) return 0 ;; esac
  started=${20:-}
}

# Sets now to the time since boot, in hundredths of a second.
read_uptime() {
  read -r up _ </proc/uptime
  hundredths=${up#*.}
  now=$((${up%.*} * 100 + ${hundredths#0}))
}

if [ "${1:-}" = "--keep-namespace-until-gone" ]; then
  program=$2 program_started=$3 grace=$4
  while start_time_of "$program"; [ "$started" = "$program_started" ]; do sleep 0.2; done
  read_uptime
  deadline=$((now + grace * 100))
  while :; do
    others=no
    for p in /proc/[0-9]*; do
      # Its own pid is given out to no other process while it runs.
      [ "$p" = "/proc/$$" ] && continue
      if [ "$p/ns/mnt" -ef "/proc/$$/ns/mnt" ]; then
        others=yes
        break
      fi
    done
    [ "$others" = no ] && exit 0
    read_uptime
    [ "$now" -ge "$deadline" ] && exit 0
    sleep 0.2
  done
fi

# Started in the new namespace, in place of the program: the keeper takes this process's pid and
# start time, which the program keeps (exec changes neither).
if [ "${1:-}" = "--start-keeper-and-run" ]; then
  grace=$2
  shift 2
  start_time_of $$
  (setsid /bin/sh "$0" --keep-namespace-until-gone $$ "$started" "$grace" </dev/null >/dev/null 2>&1 &)
  exec "$@"
fi

grace=${PLAYVANE_KEEPER_GRACE_SECONDS:-60}
case $grace in
  '' | *[!0-9]*)
    echo "PLAYVANE_KEEPER_GRACE_SECONDS is a whole number of seconds, not \"$grace\"" >&2
    exit 2
    ;;
esac
grace=${grace#"${grace%%[!0]*}"}  # no leading 0, which the shell's arithmetic reads as octal
grace=${grace:-0}
outer=$(readlink /proc/self/ns/mnt)
keeper=$(readlink -f "$0")
for flags in "" "--map-root-user"; do
  if unshare $flags --mount true 2>/dev/null; then
    PLAYVANE_TEST_OUTER_MOUNTS="$outer" exec unshare $flags --mount --propagation private \
      /bin/sh "$keeper" --start-keeper-and-run "$grace" "$@"
  fi
done
echo "no mount namespace can be made here" >&2
exit 77

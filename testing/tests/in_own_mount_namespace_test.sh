#!/bin/sh
# The keeper of in_own_mount_namespace.sh (its path is $1), with a program run there as ctest runs
# one: the keeper stays while the program runs, past its bound; it leaves within its bound once
# the program has ended, though a process the program started (in a session of its own) stays in
# the namespace; it starts no process for each process it looks at; and the program's pid given
# out again to another process, once the program has ended, is not taken for the program.
#
# Runs itself in a pid namespace of its own: there every process started counts up the
# namespace's last pid, a pid is given out again on demand (ns_last_pid), and whatever the test
# started, the keeper and the process left behind too, ends with the namespace's first process.
#
# Exits 77 (skipped) where no pid namespace, or no mount namespace in it, can be made.
script=$(readlink -f "$1")
if [ "${2:-}" != "--in-own-pid-namespace" ]; then
  for flags in "" "--map-root-user"; do
    if unshare $flags --pid --fork --kill-child --mount-proc true 2>/dev/null; then
      exec unshare $flags --pid --fork --kill-child --mount-proc /bin/sh "$0" "$script" --in-own-pid-namespace
    fi
  done
  echo "no pid namespace can be made here" >&2
  exit 77
fi

grace=3         # the keeper's bound after its program's end, in seconds
bound=6000      # the wait for an event, in hundredths of a second: generous
others=300      # processes outside the test's mount namespace, for the keeper to look at

failed=no
complain() {
  echo "FAILED: $*" >&2
  failed=yes
}

# Sets started to the time process $1 started, or to nothing where it has ended (as the script).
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

# Runs "$@" until it succeeds; fails where it has not within the bound.
within_bound() {
  read_uptime
  give_up=$((now + bound))
  until "$@"; do
    read_uptime
    [ "$now" -lt "$give_up" ] || return 1
    sleep 0.1
  done
}

keeper_gone() {
  start_time_of "$keeper"
  [ "$started" != "$keeper_started" ]
}

# Sets keeper and keeper_started to the keeper of program $1's namespace, once there is one.
find_keeper() {
  start_time_of "$1"
  if [ -z "$started" ]; then
    wait "$1"
    status=$?
    [ "$status" = 77 ] && exit 77
    echo "FAILED: the program ended ($status) before its keeper was seen" >&2
    exit 1
  fi
  [ "/proc/$1/ns/mnt" -ef "/proc/$$/ns/mnt" ] && return 1 # not in its own namespace yet
  for p in /proc/[0-9]*; do
    [ "$p/ns/mnt" -ef "/proc/$1/ns/mnt" ] || continue
    grep -qa -e --keep-namespace-until-gone "$p/cmdline" 2>/dev/null || continue
    keeper=${p#/proc/}
    start_time_of "$keeper"
    keeper_started=$started
    [ -n "$keeper_started" ] && return 0
  done
  return 1
}

# Starts the script with program "$@" and finds its keeper: sets program and keeper.
start() {
  PLAYVANE_KEEPER_GRACE_SECONDS=$grace /bin/sh "$script" "$@" 3>&- &
  program=$!
  within_bound find_keeper "$program" || { echo "FAILED: no keeper was seen" >&2; exit 1; }
}

dir=$(mktemp -d) || exit 1
left_behind=
given_again=
other_pids=
trap 'kill $left_behind $given_again $other_pids 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/go" || exit 1
exec 3<>"$dir/go" # a line written here ends the program that reads it
i=0
while [ "$i" -lt "$others" ]; do
  sleep 600 </dev/null >/dev/null 2>&1 3>&- &
  other_pids="$other_pids $!"
  i=$((i + 1))
done

# A program that leaves a process behind in its namespace.
start /bin/sh -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >"$1/left_behind"
  read -r _ <"$1/go"
  read -r up _ </proc/uptime
  echo "$up" >"$1/ended"' sh "$dir"
within_bound test -s "$dir/left_behind" || complain "the program did not start"
read -r left_behind <"$dir/left_behind"
sleep $((grace + 2))
keeper_gone && complain "the keeper left while its program ran"
echo >&3
wait "$program" || complain "the program failed ($?)"

# Every process started in the namespace counts its last pid up by one (read by cat: the file
# gives nothing to a read after its first, and the shell's read takes a byte at a time). Each of
# the keeper's rounds sleeps a fifth of a second, and starts that sleep and nothing more: over a
# time T, T / 0.2 s sleeps and one more at most, however slow the machine.
last_pid=/proc/sys/kernel/ns_last_pid # in kernels with checkpoint and restore
if [ -e "$last_pid" ]; then
  first=$(cat "$last_pid")
  read_uptime
  from=$now
  sleep 2
  last=$(cat "$last_pid")
  read_uptime
  started_by_keeper=$((last - first - 2)) # the sleep and the last cat are the test's
  if [ "$started_by_keeper" -gt $(((now - from) / 20 + 3)) ]; then
    complain "the keeper started $started_by_keeper processes in $(((now - from) / 100)) s, with $others others to look at"
  fi
else
  echo "not counted: the processes the keeper starts (no $last_pid here)" >&2
fi

if within_bound keeper_gone; then
  read_uptime
  # It saw the program end no sooner than the program wrote the time, and stayed its bound from then.
  read -r up _ <"$dir/ended"
  hundredths=${up#*.}
  ended=$((${up%.*} * 100 + ${hundredths#0}))
  [ "$now" -ge $((ended + grace * 100)) ] ||
    complain "the keeper left $(((now - ended) / 100)) s after its program ended, with a process there"
else
  complain "the keeper stayed over $((bound / 100)) s after its program ended, its bound $grace s"
fi
start_time_of "$left_behind"
[ -n "$started" ] || complain "the process left behind ended before the keeper did"
kill "$left_behind"
left_behind=

# A program whose pid is given out again, once it has ended, before its keeper looks (stopped):
# to a process outside the namespace, which started in a later clock tick (a hundredth of a
# second) than the program.
start /bin/sh -c 'read -r _ <"$1/go"' sh "$dir"
if [ -e "$last_pid" ]; then
  kill -STOP "$keeper"
  sleep 0.1
  echo >&3
  wait "$program" || complain "the program failed ($?)"
  echo $((program - 1)) >"$last_pid"
  sleep 600 </dev/null >/dev/null 2>&1 3>&- &
  given_again=$!
  kill -CONT "$keeper"
  if [ "$given_again" != "$program" ]; then
    complain "the program's pid $program was not given out again (but $given_again)"
  fi
  within_bound keeper_gone ||
    complain "the keeper stayed over $((bound / 100)) s after its program ended, with its pid given out again"
else
  echo "not tried: a pid given out again (no $last_pid here)" >&2
  echo >&3
  wait "$program" || complain "the program failed ($?)"
  within_bound keeper_gone || complain "the keeper stayed over $((bound / 100)) s after its program ended"
fi

[ "$failed" = no ]

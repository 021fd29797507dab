#!/bin/sh
# Runs a test program in a pid namespace of its own, with /proc mounted for it: the way a launcher
# runs in a container entered from the host. The program's session (and group) is led from outside
# the namespace, so getsid() and /proc read 0 for it, while the games it starts lead groups inside.
# A shell stays pid 1 to reap what the games leave behind, as an init does.
#
# Exits 77 (skipped) where no pid namespace can be made: neither as root nor in a user namespace.
for flags in "" "--map-root-user"; do
  if unshare $flags --pid --fork --mount-proc true 2>/dev/null; then
    exec unshare $flags --pid --fork --mount-proc /bin/sh -c '"$@"; status=$?; exit $status' sh "$@"
  fi
done
echo "no pid namespace can be made here" >&2
exit 77

#!/bin/sh
# Runs a test program as the user nobody, with a temporary folder of its own: there the
# environments of non-dumpable processes are closed to it, as they are to a launcher run by a
# player, while root reads every one.
#
# Exits 77 (skipped) where that cannot be done: not root, no setpriv, or the program out of
# nobody's reach.
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || { echo "needs root and setpriv" >&2; exit 77; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_nobody test -x "$1" || { echo "$1 is out of nobody's reach" >&2; exit 77; }
dir=$(mktemp -d) || exit 1
chmod 1777 "$dir"
TMPDIR="$dir" as_nobody "$@"
status=$?
rm -rf "$dir"
exit $status

#!/usr/bin/env bash
# The launcher's figures with drives that are slow or do not answer, in one run, each program in a
# mount namespace of its own (testing/in_own_mount_namespace.sh; needs root or a user namespace
# that may mount): the start with 1,000 installed games and with a library that does not answer
# (scan_bench), the refresh's time with a silent library against none (silent_refresh_bench), and
# the longest hold of the state lock during a late read of 1,000 games on a 10 ms share
# (late_read_bench), and an uninstall of 10,000 files on that share with the longest time its library
# showed as not answering (share_uninstall_bench). Every wait in them is bounded. See bench/README.md.
# Usage: bench/drive_figures.sh [build folder (default build/bench)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/bench}" && pwd)"
for program in scan_bench silent_refresh_bench late_read_bench share_uninstall_bench; do
  [ -x "$build/bench/$program" ] || { echo "missing $build/bench/$program (build the $program target)" >&2; exit 1; }
done
# A program that fails says why; the others still run.
in_namespace() { sh "$root/testing/in_own_mount_namespace.sh" "$@" || echo "(exit status $?)"; }

echo "== $(date -u '+%a %b %d %H:%M UTC %Y'), $(nproc) cores, $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "== scan_bench 1000 9 100"
in_namespace "$build/bench/scan_bench" 1000 9 100
echo "== silent_refresh_bench 3 15"
in_namespace "$build/bench/silent_refresh_bench" 3 15
# The late read with an uninstall ended during it, where the lock was held longest; the read alone
# is `late_read_bench 1000 10 1 600 kept alone` (about as long again).
echo "== late_read_bench 1000 10 1 600 kept uninstall"
in_namespace "$build/bench/late_read_bench" 1000 10 1 600 kept uninstall
# The uninstall of 10,000 files, each kind once, with the launcher's drive_answer_bound (15 s) and
# with 2 s, under which a library judged from the length of the work would show the fault sooner.
echo "== share_uninstall_bench 10000 10 15000"
in_namespace "$build/bench/share_uninstall_bench" 10000 10 15000
echo "== share_uninstall_bench 10000 10 2000"
in_namespace "$build/bench/share_uninstall_bench" 10000 10 2000

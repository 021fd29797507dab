#!/usr/bin/env bash
# Start-up of the launcher under Xvfb against the fake game service holding 100 games: the time
# from exec to the first get_snapshot answered for the page and to the library's rows drawn in
# the window, and the proportional set size (PSS) of the launcher and its WebKit processes 3 s
# after the rows. See bench/README.md, startup_bench.
# Usage: bench/startup_bench.sh [build folder (default build/bench)] [runs (3)] [games (100)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/bench}" && pwd)"
runs="${2:-3}"
games="${3:-100}"
settle="${PLAYVANE_BENCH_SETTLE:-3}"
program="$build/app/native/src/playvane"
service="$build/testing/fake-service"
for f in "$program" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build the playvane and fake-service targets)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/playvane-startup.XXXXXX)"
pids_to_end=()
cleanup() {
  for p in "${pids_to_end[@]}"; do
    kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until FILE has a line matching PATTERN, at most SECONDS.
wait_for_line() {  # file pattern seconds
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

# 100 small games: one plain folder each (version "1" on "stable").
for i in $(seq -f %03g 1 "$games"); do
  mkdir -p "$work/games/game-$i/bin"
  printf '#!/bin/sh\necho game %s\n' "$i" > "$work/games/game-$i/bin/run.sh"
  chmod +x "$work/games/game-$i/bin/run.sh"
  head -c 4096 /dev/urandom > "$work/games/game-$i/data.bin"
done

setsid "$service" --data "$work/games" --auto-approve > "$work/service.out" 2> "$work/service.err" &
pids_to_end+=($!)
wait_for_line "$work/service.out" . 30 || { echo "fake-service did not start" >&2; cat "$work/service.err" >&2; exit 1; }
api="$(head -n 1 "$work/service.out")"

exec 7<> <(:)
# -noreset: the server resets as a run's program, its last client, leaves, and the next run's
# program would meet that reset ("can't open the display").
setsid Xvfb -displayfd 7 -noreset -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids_to_end+=($!)
read -r -t 30 -u 7 display || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
exec 7<&-

# Every process below PID (children first found by their parent), one per line.
tree_of() {
  local all; all="$(ps -e -o pid=,ppid=)"
  local list=("$1") i=0
  while [ $i -lt ${#list[@]} ]; do
    while read -r pid ppid; do
      [ "$ppid" = "${list[$i]}" ] && list+=("$pid")
    done <<< "$all"
    i=$((i + 1))
  done
  printf '%s\n' "${list[@]}"
}

# When PID started, in ms after the exec noted at BOOT0 (ns of CLOCK_BOOTTIME); 10 ms steps.
started_ms() {  # pid boot0
  local ticks; ticks="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20)"
  [ -n "$ticks" ] || { echo "?"; return; }
  echo $(( ticks * 1000 / hz - $2 / 1000000 ))
}
hz="$(getconf CLK_TCK)"

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# With PLAYVANE_BENCH_SMAPS=1: where a process's PSS lies, in MB by kind of mapping (the heap,
# other anonymous memory, thread stacks, shared memory and memfd buffers, the largest libraries),
# and beside it the pages no other process maps ("own": Private_Clean + Private_Dirty). A shared
# library's PSS falls when other programs map it too (another WebKit window on the machine), its
# own pages do not.
pss_parts() {  # pid
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]"; for (i = 7; i <= NF; i++) name = name " " $i
      if (name ~ /^\/memfd:/ || name ~ /^\/dev\/shm/) name = "[shared memory, memfd]"
      else if (name ~ /^\[stack/) name = "[stack]"
      else if (name ~ /\.so/) { n = split(name, part, "/"); name = part[n] }
      next }
    /^Pss:/ { kb[name] += $2 }
    /^Private_(Clean|Dirty):/ { own[name] += $2 }
    END { for (n in kb) { all += kb[n]; mine += own[n]; if (kb[n] >= 1024) printf "    %6.1f MB (own %5.1f) %s\n", kb[n] / 1024, own[n] / 1024, n }
          printf "    %6.1f MB (own %5.1f) in all\n", all / 1024, mine / 1024 }
  ' "/proc/$1/smaps" 2>/dev/null | sort -rn | head -n 15
}

echo "startup_bench: $games games, $runs runs, settle ${settle} s, $(nproc) CPUs, display :$display"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%a %b %d %H:%M:%S UTC %Y')"
times=(); rows=(); totals=()
for run in $(seq 1 "$runs"); do
  home="$work/run-$run"
  mkdir -p "$home/data" "$home/config" "$home/cache"
  # The wrapper notes CLOCK_MONOTONIC (the hook's clock) and CLOCK_BOOTTIME (the clock of the
  # processes' start times in /proc/PID/stat) just before exec.
  DISPLAY=":$display" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" PLAYVANE_API="$api" PLAYVANE_LAUNCHER_UPDATE_URL="" \
    PLAYVANE_BENCH_STARTUP=1 \
    setsid python3 -c 'import os, sys, time
open(sys.argv[1], "w").write("%d %d %d\n" % (time.monotonic_ns(), time.clock_gettime_ns(time.CLOCK_BOOTTIME), time.time_ns()))
os.execv(sys.argv[2], sys.argv[2:])' "$home/exec_ns" "$program" > "$home/out" 2> "$home/err" &
  launcher=$!
  pids_to_end+=($launcher)
  if ! wait_for_line "$home/err" '^playvane-bench first-snapshot ' 60; then
    echo "run $run: no first snapshot within 60 s" >&2; cat "$home/err" >&2; exit 1
  fi
  read -r t0 boot0 wall0 < "$home/exec_ns"
  t1="$(awk '/^playvane-bench first-snapshot / {print $3; exit}' "$home/err")"
  ms=$(( (t1 - t0) / 1000000 ))
  # The page marks the paint of its first rows and of the whole list; the window echoes each mark
  # with its wall-clock time (ms since the epoch) through WebKit's console echo, which the web
  # process writes to the standard error it inherits (despite the setting's "stdout" name).
  mark_ms() {  # name
    awk -v name="$1" -v wall0="$wall0" '{ for (i = 1; i < NF; i++) if ($i == "playvane-bench" && $(i + 1) == "mark" && $(i + 2) == name) { printf "%d\n", $(i + 3) - wall0 / 1000000; exit } }' "$home/err"
  }
  shown="?"; complete="?"
  if wait_for_line "$home/err" 'playvane-bench mark playvane-rows-complete' 60; then
    shown="$(mark_ms playvane-rows-shown)"; complete="$(mark_ms playvane-rows-complete)"
  else
    echo "run $run: the page marked no rows drawn within 60 s" >&2
  fi
  sleep "$settle"  # a fixed settling time before the memory reading, as the figure asks
  total=0; detail=""
  for pid in $(tree_of "$launcher"); do
    kb="$(pss_kb "$pid")"
    name="$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)"
    total=$((total + kb)); detail+=" $name=$((kb / 1024))MB"
    [ "$pid" = "$launcher" ] || detail+=" (started +$(started_ms "$pid" "$boot0") ms)"
  done
  if [ "${PLAYVANE_BENCH_SMAPS:-0}" = 1 ]; then
    for pid in $(tree_of "$launcher"); do
      echo "  $(cat "/proc/$pid/comm" 2>/dev/null), threads $(ls "/proc/$pid/task" 2>/dev/null | wc -l):"
      pss_parts "$pid"
    done
  fi
  echo "run $run: first snapshot ${ms} ms, rows shown ${shown} ms (all ${complete} ms) after exec; PSS $((total / 1024)) MB:$detail"
  times+=("$ms"); totals+=("$((total / 1024))")
  [ "$shown" = "?" ] || rows+=("$shown")
  kill -- "-$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median: first snapshot $(median "${times[@]}") ms, rows shown $([ ${#rows[@]} -gt 0 ] && median "${rows[@]}" || echo "?") ms (aim < 500), PSS $(median "${totals[@]}") MB (aim < 200)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

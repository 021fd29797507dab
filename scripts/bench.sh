#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs them. Figures go to bench/README.md by hand.
# Usage: scripts/bench.sh [core|fetch|install|publish|startup|engine|engine_jobs|refresh|watch|cross_drive|drive_figures ...]
# (startup: bench/startup_bench.sh; cross_drive: bench/cross_drive_bench.sh, which mounts a drive;
# drive_figures: bench/drive_figures.sh, which mounts drives in namespaces of their own)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLAYVANE_SANITIZE=OFF -DPLAYVANE_TESTS=OFF \
  -DPLAYVANE_BENCH=ON
cmake --build "$build"

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(core fetch install publish startup)
for n in "${names[@]}"; do
  if [ "$n" = startup ]; then
    echo "== startup_bench"
    bash bench/startup_bench.sh "$build"
  elif [ "$n" = cross_drive ]; then
    echo "== cross_drive_bench"
    bash bench/cross_drive_bench.sh "$build"
  elif [ "$n" = drive_figures ]; then
    bash bench/drive_figures.sh "$build"
  elif [ -x "$build/bench/${n}_bench" ]; then
    echo "== ${n}_bench"
    "$build/bench/${n}_bench"
  fi
done

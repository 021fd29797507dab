#!/usr/bin/env bash
# Runs the launcher against the fake game service, with its data under build/run so that the
# user's own launcher data is never touched. Closing the window stops the service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/run"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLAYVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target playvane fake-service

# Demo games, made afresh at every run (what they are: scripts/demo-games.sh).
demo="$build/demo"
bash "$root/scripts/demo-games.sh" "$demo"

mkdir -p "$build/data"
service_out="$build/fake-service.out"
"$build/testing/fake-service" --data "$demo" --auto-approve --demo-studio > "$service_out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$service_out" ] && break
  sleep 0.1
done
api="$(head -n 1 "$service_out")"
echo "fake game service at $api"

PLAYVANE_API="$api" XDG_DATA_HOME="$build/data" PLAYVANE_LAUNCHER_UPDATE_URL="" "$build/app/native/src/playvane"

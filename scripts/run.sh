#!/usr/bin/env bash
# Runs the launcher against the fake game service, with its data under build/run so that the
# user's own launcher data is never touched. Closing the window stops the service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/run"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLAYVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target playvane fake-service

# Demo games, made afresh at every run: small shell programs. hello-world has two versions on
# "stable" (the second appears two minutes after start, so an update can be seen) and a private
# "beta" branch that the demo account may join; starfield is one plain public build.
demo="$build/demo"
rm -rf "$demo"
make_hello() {  # folder version
  mkdir -p "$1/bin"
  cat > "$1/bin/run.sh" <<GAME
#!/bin/sh
echo "Hello World $2, a Playvane demo game (pid \$\$, in \$(pwd))."
sleep 120
GAME
  chmod +x "$1/bin/run.sh"
  head -c 200000 /dev/urandom > "$1/level.dat"
}
make_hello "$demo/hello-world/v1" 1.0
make_hello "$demo/hello-world/v2" 1.1
make_hello "$demo/hello-world/beta" 2.0-beta
cat > "$demo/hello-world/game.json" <<'JSON'
{"name": "Hello World", "launch": "bin/run.sh",
 "builds": [{"folder": "v1", "version": "1.0", "channel": "stable"},
            {"folder": "beta", "version": "2.0-beta", "channel": "beta", "private": true, "joinable": true},
            {"folder": "v2", "version": "1.1", "channel": "stable", "after_seconds": 120}]}
JSON
mkdir -p "$demo/starfield/build"
cat > "$demo/starfield/build/start.sh" <<'GAME'
#!/bin/sh
for i in $(seq 1 60); do printf '*'; sleep 1; done; echo
GAME
chmod +x "$demo/starfield/build/start.sh"
head -c 300000 /dev/urandom > "$demo/starfield/build/stars.dat"
cat > "$demo/starfield/game.json" <<'JSON'
{"name": "Starfield Demo", "launch": "start.sh",
 "builds": [{"folder": "build", "version": "1", "channel": "stable"}]}
JSON

mkdir -p "$build/data"
service_out="$build/fake-service.out"
"$build/testing/fake-service" --data "$demo" --auto-approve > "$service_out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$service_out" ] && break
  sleep 0.1
done
api="$(head -n 1 "$service_out")"
echo "fake game service at $api"

PLAYVANE_API="$api" XDG_DATA_HOME="$build/data" PLAYVANE_LAUNCHER_UPDATE_URL="" "$build/app/native/src/playvane"

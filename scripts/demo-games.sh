#!/usr/bin/env bash
# Makes the demo games of the fake game service afresh in the folder given (emptied first):
# small shell programs, each with a game.json (testing/README.md). hello-world has two versions
# on "stable" (the second appears two minutes after the service starts, so an update can be seen)
# and a private "beta" branch that the demo account may join; starfield is one plain public build.
# Used by scripts/run.sh and the program's window tests.
set -euo pipefail
demo="${1:?usage: demo-games.sh FOLDER}"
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

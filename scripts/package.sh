#!/usr/bin/env bash
# Builds the launcher for installing (Release, no sanitizers, no tests) in build/release and makes
# its Debian package there with CPack; prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# CMake reads the compiler launcher from the environment when the build folder is first made.
if command -v ccache >/dev/null; then export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache; fi

# Only the launcher's own folders: no fake service, no benchmarks.
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLAYVANE_SANITIZE=OFF -DPLAYVANE_TESTS=OFF \
  -DPLAYVANE_BENCH=OFF "-DPLAYVANE_DIRS=lib/core;lib/client;lib/publisher;lib/engine;app/native"
cmake --build "$build"
(cd "$build" && cpack --config CPackConfig.cmake)
ls "$build"/playvane_*.deb

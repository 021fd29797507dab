#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Playvane needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # content core
  libzstd-dev zstd librust-blake3-dev b3sum libtbb-dev nlohmann-json3-dev
  # service client, publisher
  libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev libssl-dev
  # engine: session bus and default opener (GIO), launcher updates (minisign signatures)
  libglib2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev curl
  # engine tests: signature fixtures, an https feed on loopback, a private session bus
  minisign openssl dbus
  # installer tests: a FUSE drive of our own that reports no size, as fusefat does (testing/src/sizeless_fuse.cc)
  fuse3 libfuse3-dev
  # installer tests: a game's drive formatted exFAT, mounted through its FUSE driver (image_drive.h)
  exfatprogs exfat-fuse
  # installer and engine tests: drives formatted XFS and Btrfs, pulled out during an update (image_drive.h)
  xfsprogs btrfs-progs
  # installer tests: a game's drive seen through a FUSE layer whose folder fsync does nothing (image_drive.h)
  bindfs
  # installer tests: a game's drive formatted NTFS, mounted through ntfs-3g, pulled out during an update (image_drive.h)
  ntfs-3g
  # publish benchmark: compared against casync make
  casync
  # desktop shell: GTK 3, WebKitGTK 4.1, resource packing; its window tests (WebKitWebDriver, Xvfb)
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-bin webkit2gtk-driver xvfb xauth
  # the page: built with node and npm (Vite); its view tests drive chromium through playwright-core
  nodejs chromium
  # the package (CPack, dpkg-shlibdeps) and its test: desktop entry, icon files, window class, Debian's checker
  dpkg-dev desktop-file-utils icoutils icnsutils x11-utils lintian
)
# Debian's nodejs comes without npm; NodeSource's nodejs carries its own and conflicts with it.
command -v npm >/dev/null || packages+=(npm)

need=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done

if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
fi

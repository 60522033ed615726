#!/usr/bin/env bash
# Installs the Debian packages that building and testing KIVO need. Packages
# already present cost nothing; apt runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain and test libraries
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the programs link
  libssl-dev nlohmann-json3-dev libopus-dev libspeexdsp-dev libx11-dev libxi-dev
  # real peers and tools the integration suites start
  mumble-server openssl ca-certificates
  # the channels the murmurd suites add to its database
  sqlite3
  # the page's browser suite
  chromium fonts-dejavu-core
  # the page's chat suite in WebKitGTK, the program's own engine
  python3 python3-gi gir1.2-webkit2-4.1 gir1.2-gtk-3.0
  # audio devices (libpulse) and the virtual devices, test speech and tones
  # of the voice suites
  libpulse-dev pulseaudio pulseaudio-utils sox espeak-ng
  # the desktop window: GTK 3 + WebKitGTK, Brotli for the embedded page, and
  # the X server and tools its suites drive it with
  libwebkit2gtk-4.1-dev libbrotli-dev xvfb xauth xdotool imagemagick x11-utils
  # the install and the Debian package: their validators, the package tools,
  # and the session bus the window's one-instance suite runs on
  desktop-file-utils appstream dpkg-dev lintian file dbus
)
# The page's build and browser suite run on Debian 12's own Node.js 18 and
# npm 9; a node or npm already on the machine (from elsewhere) is left alone.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

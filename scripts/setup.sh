#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a fresh Debian 12 machine.
# This is the one list of the project's packages. Safe to run again: it does nothing when all are present.
set -euo pipefail

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  clang-format-14 clang-16 libclang-rt-16-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsdl2-dev libpulse-dev libsndfile1-dev libsoxr-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  libsimdjson-dev libspng-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth xdotool x11-utils imagemagick openbox libxtst-dev
  pulseaudio pulseaudio-utils
  sox libsox-fmt-mp3 lame vorbis-tools flac
  chromium
  curl openssl ca-certificates procps python3
)

# Node.js may come from elsewhere than Debian; only ask Debian for it when it is absent.
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs npm)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's Chromium through playwright-core; the version is pinned by the lock file.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$top/tests/e2e/browser/package.json" ] && [ ! -d "$top/tests/e2e/browser/node_modules/playwright-core" ]; then
  (cd "$top/tests/e2e/browser" && npm ci --no-audit --no-fund --silent)
fi

#!/usr/bin/env bash
# Installs what a Debian 12 machine lacks for one purpose, and nothing more. This is the one list of
# the project's packages.
#   setup.sh run            building and running Velmora (make run)
#   setup.sh test           that, plus the tests' tools (make test)
#   setup.sh --dry-run MODE prints the packages MODE needs, one per line, and changes nothing
# Safe to run again: it does nothing when all are present. It never installs a sound server on a
# machine that has one: the `pulseaudio` package would replace PipeWire's PulseAudio service and
# break the person's sound.
set -euo pipefail

dry_run=""
if [ "${1:-}" = "--dry-run" ]; then
  dry_run=yes
  shift
fi
mode="${1:-test}"
case "$mode" in
  run | test) ;;
  *) echo "usage: setup.sh [--dry-run] run|test" >&2; exit 2 ;;
esac

RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsdl2-dev libpulse-dev libsndfile1-dev libmpg123-dev libsoxr-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  libsimdjson-dev libspng-dev libfmt-dev
  # the local catalog beside the program: its server and its certificate authority
  libcpp-httplib-dev openssl ca-certificates
  # its broken modes, for the tests: a gzip bomb
  zlib1g-dev
)

TEST_PACKAGES=(
  clang-format-14 clang-tidy-19 clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick openbox libxtst-dev
  sox libsox-fmt-mp3 lame vorbis-tools flac
  chromium
  desktop-file-utils appstream dbus playerctl
  # the window read as a screen reader reads it (AT-SPI), and a Wayland session to run it in
  at-spi2-core python3-pyatspi weston
  pulseaudio-utils
  # the sound benchmark's reference: the same mix made live by GStreamer
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  curl procps python3
)

# A sound server is in use when its socket is there or PipeWire is installed.
sound_server_in_use() {
  local runtime="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"
  [ -S "$runtime/pulse/native" ] || [ -e "$runtime/pipewire-0" ] && return 0
  command -v pipewire >/dev/null 2>&1
}

packages=("${RUN_PACKAGES[@]}")
if [ "$mode" = test ]; then
  packages+=("${TEST_PACKAGES[@]}")
  # The sound tests start the pulseaudio binary privately. Install it only on a machine without
  # any sound server (a CI machine); elsewhere the tests say what is missing.
  if ! command -v pulseaudio >/dev/null 2>&1 && ! sound_server_in_use; then
    packages+=(pulseaudio)
  fi
  # Node.js may come from elsewhere than Debian; only ask Debian for it when it is absent.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

if [ -n "$dry_run" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Velmora needs these Debian packages; install them as root, then run this again:" >&2
      printf '  %s\n' "${missing[@]}" >&2
      exit 1
    fi
    echo "Installing ${#missing[@]} missing Debian packages with sudo: ${missing[*]}"
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's Chromium through playwright-core; the version is pinned by the lock file.
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$mode" = test ] && [ -f "$top/tests/e2e/browser/package.json" ] &&
  [ ! -d "$top/tests/e2e/browser/node_modules/playwright-core" ]; then
  (cd "$top/tests/e2e/browser" && npm ci --no-audit --no-fund --silent)
fi

#!/usr/bin/env bash
# scripts/setup.sh: which packages each mode asks for, and how it asks. Runs it with a PATH of its
# own (fake id, dpkg-query, sudo and apt-get that record their calls), so nothing is installed.
#   setup_test.sh <setup.sh>
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
setup="$1"

SOUND_SERVERS="pulseaudio pipewire pipewire-pulse pipewire-audio wireplumber"
TEST_TOOLS="chromium clang-19 xvfb openbox sox lame vorbis-tools flac libgtest-dev libbenchmark-dev nodejs npm"

# A bin folder with only the real tools the script uses, plus the given fakes.
make_bin() {
  local bin="$1"
  mkdir -p "$bin"
  for tool in bash grep dirname cat; do ln -sf "$(command -v "$tool")" "$bin/$tool"; done
}
fake() {  # fake BIN NAME BODY
  printf '#!/bin/bash\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}

# mode | sound server in the runtime folder | extra fakes on PATH | must list | must not list
cases=(
  "run|pipewire-0||cmake libwebkit2gtk-4.1-dev libpulse-dev libcpp-httplib-dev|$SOUND_SERVERS $TEST_TOOLS"
  "run|||cmake libgtk-3-dev openssl|$SOUND_SERVERS $TEST_TOOLS"
  "test|||pulseaudio pulseaudio-utils chromium xvfb openbox sox lame flac libgtest-dev desktop-file-utils appstream cmake|pipewire"
  "test|pulse/native||chromium pulseaudio-utils|pulseaudio"
  "test|pipewire-0||chromium|pulseaudio"
  "test||pipewire|chromium|pulseaudio"
  "test||pulseaudio|chromium|pulseaudio"
  "test||npm|chromium|nodejs npm"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r mode socket fakes want unwanted <<<"$row"
  n=$((n + 1))
  dir="$work/case$n"
  make_bin "$dir/bin"
  fake "$dir/bin" id 'echo 1000'
  for f in $fakes; do fake "$dir/bin" "$f" 'exit 0'; done
  mkdir -p "$dir/runtime"
  if [ -n "$socket" ]; then
    mkdir -p "$(dirname "$dir/runtime/$socket")"
    python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/runtime/$socket"
  fi
  out="$(PATH="$dir/bin" XDG_RUNTIME_DIR="$dir/runtime" bash "$setup" --dry-run "$mode" 2>&1)"
  status=$?
  [ "$status" = 0 ] || fail "case $n ($row): exit status $status: $out"
  for p in $want; do grep -qx -- "$p" <<<"$out" || fail "case $n ($row): $p not listed"; done
  for p in $unwanted; do grep -qx -- "$p" <<<"$out" && fail "case $n ($row): $p listed"; done
done

# Installing: nothing is installed here (every package is reported missing to a fake apt-get).
#   who | fakes | expected status | expected output (grep -E) | expected apt-get calls (grep -E)
install_cases=(
  "root||0||^update.*\$|^install .*libwebkit2gtk-4.1-dev"
  "user|sudo|0|^Installing [0-9]+ missing Debian packages with sudo: .*libwebkit2gtk-4.1-dev|^sudo update|^sudo install .*cmake"
  "user||1|install them as root|"
)
for row in "${install_cases[@]}"; do
  IFS='|' read -r who fakes want_status want_out want_calls <<<"$row"
  n=$((n + 1))
  dir="$work/case$n"
  make_bin "$dir/bin"
  calls="$dir/calls"
  : >"$calls"
  if [ "$who" = root ]; then fake "$dir/bin" id 'echo 0'; else fake "$dir/bin" id 'echo 1000'; fi
  fake "$dir/bin" dpkg-query 'exit 1'
  fake "$dir/bin" apt-get "echo \"\$SUDO_MARK\${1#-qq}\" \"\${*:2}\" | sed 's/^ //' >>'$calls'"
  fake "$dir/bin" sed 'exec /bin/sed "$@"'
  for f in $fakes; do
    fake "$dir/bin" "$f" "SUDO_MARK='sudo ' exec \"\$@\""
  done
  out="$(PATH="$dir/bin" XDG_RUNTIME_DIR="$dir/runtime" bash "$setup" run 2>&1)"
  status=$?
  [ "$status" = "$want_status" ] || fail "install case $who/$fakes: status $status, not $want_status: $out"
  if [ -n "$want_out" ]; then
    grep -qE -- "$want_out" <<<"$out" || fail "install case $who/$fakes: output lacks /$want_out/: $out"
    [ "$(grep -c . <<<"$out")" = 1 ] || [ "$who" != user ] || [ "$want_status" != 0 ] ||
      fail "install case $who/$fakes: more than one line before installing: $out"
  fi
  if [ -n "$want_calls" ]; then
    IFS='|' read -r -a expected <<<"${want_calls}"
    for e in "${expected[@]}"; do
      grep -qE -- "$e" "$calls" || fail "install case $who/$fakes: no apt-get call /$e/: $(cat "$calls")"
    done
  else
    [ -s "$calls" ] && fail "install case $who/$fakes: apt-get ran: $(cat "$calls")"
  fi
  if [ "$want_status" = 1 ]; then
    grep -qx '  libwebkit2gtk-4.1-dev' <<<"$out" || fail "no package list without root or sudo: $out"
  fi
done

finish "setup checks passed"

#!/usr/bin/env bash
# Makes the benchmarks' song: 44.1 kHz stereo MP3, 128 kbit/s constant, 655 s long, so the file
# is about 10 MB. Two sweeps under a little noise keep the encoder and decoder honestly busy.
# Usage: make-bench-song.sh <output.mp3>
set -euo pipefail
out="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
sox -q -n -r 44100 -b 16 -c 2 "$tmp/song.wav" synth 655 sine 200-2000 sine 300-3000 \
  synth 655 pinknoise mix vol 0.4
lame --quiet --cbr -b 128 "$tmp/song.wav" "$tmp/song.mp3"
mv "$tmp/song.mp3" "$out"

#!/usr/bin/env bash
# Makes the small songs the sound tests decode: one second of a 440 Hz sine (left) and 660 Hz
# (right) at 44100 Hz in each of the four formats, a mono 22050 Hz WAV, and a truncated copy of each
# file (a WAV cut after its header, the others after 300 bytes), which must fail to decode.
# The loop-* songs hold one second of 441 Hz (left) and 882 Hz (right), whole periods, so a song
# that loops without a gap is one unbroken sine: loop-untagged.mp3 is an MP3 without the LAME/Info
# tag that tells a decoder the encoder's delay and padding.
# Usage: make-sound-fixtures.sh <output folder>
set -euo pipefail
out="$1"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

sox -q -n -r 44100 -b 16 -c 2 "$tmp/tone.wav" synth 1 sine 440 sine 660 gain -6
sox -q -n -r 22050 -b 16 -c 1 "$tmp/mono.wav" synth 1 sine 440 gain -6
lame --quiet --preset cbr 128 "$tmp/tone.wav" "$tmp/tone.mp3"
oggenc --quiet -q 4 -o "$tmp/tone.ogg" "$tmp/tone.wav"
flac --silent -o "$tmp/tone.flac" "$tmp/tone.wav"
sox -q -n -r 44100 -b 16 -c 2 "$tmp/loop.wav" synth 1 sine 441 sine 882 gain -6
lame --quiet --preset cbr 128 "$tmp/loop.wav" "$tmp/loop.mp3"
lame --quiet -t --preset cbr 128 "$tmp/loop.wav" "$tmp/loop-untagged.mp3"
oggenc --quiet -q 4 -o "$tmp/loop.ogg" "$tmp/loop.wav"
flac --silent -o "$tmp/loop.flac" "$tmp/loop.wav"
head -c 44 "$tmp/tone.wav" >"$tmp/truncated-tone.wav"
for f in tone.mp3 tone.ogg tone.flac; do
  head -c 300 "$tmp/$f" >"$tmp/truncated-$f"
done
mv "$tmp"/*.wav "$tmp"/*.mp3 "$tmp"/*.ogg "$tmp"/*.flac "$out"/

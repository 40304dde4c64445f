#!/usr/bin/env bash
# Makes the demo catalog folder: every song of demo-songs.tsv synthesised by our own synthesiser,
# encoded as its file name says, and the service's manifest (catalog.tsv, with each song's length).
#   make-demo-catalog.sh SYNTH_PROGRAM SONG_LIST OUT_DIR
set -euo pipefail
synth="$1"
list="$2"
out="$3"
mkdir -p "$out/songs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

manifest="$tmp/catalog.tsv"
: >"$manifest"
while IFS=$'\t' read -r id title artist category file; do
  [[ -z "$id" || "$id" == \#* ]] && continue
  wav="$tmp/$id.wav"
  seconds="$("$synth" "$id" "$wav")"
  # The encoders are test tools: without one (make run installs none) the song is served as WAV.
  encoder=""
  case "$file" in
    *.mp3) encoder=lame ;;
    *.ogg) encoder=oggenc ;;
    *.flac) encoder=flac ;;
  esac
  if [ -n "$encoder" ] && ! command -v "$encoder" >/dev/null 2>&1; then
    file="${file%.*}.wav"
  fi
  case "$file" in
    *.mp3) lame --quiet -V 4 "$wav" "$out/songs/$file" ;;
    *.ogg) oggenc --quiet -q 4 -o "$out/songs/$file" "$wav" ;;
    *.flac) flac --silent --force -o "$out/songs/$file" "$wav" ;;
    *.wav) cp "$wav" "$out/songs/$file" ;;
    *) echo "unknown audio format: $file" >&2; exit 1 ;;
  esac
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$title" "$artist" "$category" "$seconds" "$file" >>"$manifest"
done <"$list"
mv "$manifest" "$out/catalog.tsv"

#!/usr/bin/env bash
# Draws the Velmora artwork with ImageMagick: the 1024x1024 RGBA app icon (a cassette on a
# transparent background) and the favicon made from it. The results are committed under assets/;
# run this again only to change the artwork.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$top/assets"

# Cassette shell, label, tape window and two reels with six spokes each.
reel() { # centre x, centre y
  local cx=$1 cy=$2 spokes="" a
  for a in 0 60 120 180 240 300; do
    spokes+=" line $cx,$cy $(awk -v c="$cx" -v a="$a" 'BEGIN{printf "%d", c+58*cos(a*3.14159265/180)}'),$(awk -v c="$cy" -v a="$a" 'BEGIN{printf "%d", c+58*sin(a*3.14159265/180)}')"
  done
  echo "fill '#2a1d16' stroke '#f2e3c4' stroke-width 10 circle $cx,$cy $((cx + 88)),$cy
        fill none stroke '#f2e3c4' stroke-width 14 $spokes
        fill '#f2e3c4' stroke none circle $cx,$cy $((cx + 22)),$cy"
}

convert -size 1024x1024 xc:none \
  -fill '#1b1411' -draw "roundrectangle 64,176 960,848 72,72" \
  -fill '#c8642d' -draw "roundrectangle 96,208 928,816 52,52" \
  -fill '#f2e3c4' -draw "roundrectangle 152,252 872,612 28,28" \
  -fill '#e0a63a' -draw "rectangle 152,300 872,340" \
  -fill '#5b8a72' -draw "rectangle 152,340 872,362" \
  -fill '#1b1411' -draw "roundrectangle 248,404 776,580 88,88" \
  -draw "$(reel 352 492)" -draw "$(reel 672 492)" \
  -fill '#6b3a22' -draw "rectangle 440,470 584,514" \
  -fill '#1b1411' -draw "polygon 240,816 300,700 724,700 784,816" \
  -fill '#c8642d' -draw "circle 372,758 388,758" -draw "circle 652,758 668,758" \
  -fill '#1b1411' -draw "circle 512,760 530,760" \
  -depth 8 -define png:compression-level=9 -define png:exclude-chunks=date,time \
  -strip PNG32:"$out/icon.png"

convert "$out/icon.png" -define icon:auto-resize=48,32,16 "$out/favicon.ico"

# The desktop's icon theme sizes, from the same drawing; desktop/icons/velmora.svg is its scalable
# form (the same shapes, by hand).
for size in 16 22 24 32 48 64 128 256 512; do
  convert "$out/icon.png" -filter Lanczos -resize "${size}x${size}" -depth 8 \
    -define png:exclude-chunks=date,time -strip PNG32:"$top/desktop/icons/$size.png"
done

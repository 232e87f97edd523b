#!/bin/sh
# Renders the product icon (assets/icon/orvanel.svg) to PNG files at the usual
# desktop icon sizes: assets/icon/orvanel-<size>.png. Needs rsvg-convert
# (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")/../assets/icon"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --output "orvanel-$size.png" orvanel.svg
done

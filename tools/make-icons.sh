#!/bin/sh
# Renders the product icon (assets/icon/orvanel.svg) to PNG files at the usual
# desktop icon sizes (assets/icon/orvanel-<size>.png), and packs them into
# favicon.ico (the page's icon, served by the host; 16 to 48 pixels, and 256
# for desktops that show large icons) and orvanel.icns. Needs rsvg-convert,
# ImageMagick's convert and png2icns (Debian packages librsvg2-bin,
# imagemagick and icnsutils).
set -eu
cd "$(dirname "$0")/../assets/icon"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --output "orvanel-$size.png" orvanel.svg
done
convert orvanel-16.png orvanel-32.png orvanel-48.png orvanel-256.png favicon.ico
png2icns orvanel.icns orvanel-16.png orvanel-32.png orvanel-48.png orvanel-128.png \
  orvanel-256.png orvanel-512.png >/dev/null

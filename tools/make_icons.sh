#!/usr/bin/env bash
# Draws the launcher's mark (a slanted "S" with speed lines on a dark rounded
# square) and writes every icon size the launcher ships: the packaging icons
# and window icon under config/icons/, the page icons under web/public/.
# Needs ImageMagick 6 (`convert`). Run from anywhere; the outputs are
# committed, so the build never runs this.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
icons="$root/config/icons"
public="$root/web/public"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$icons" "$public"

# Same bytes on every run: no timestamps or other metadata in the PNGs.
png_opts=(-strip -define png:exclude-chunks=date,time,tIME)

# Master at 1024 x 1024; every size is a downscale of it.
S=1024

# Rounded square with a soft vertical gradient.
convert -size ${S}x${S} gradient:'#23232b-#0d0d11' "$work/fill.png"
convert -size ${S}x${S} xc:black -fill white \
  -draw "roundrectangle 24,24 999,999 210,210" "$work/square_mask.png"
convert "$work/fill.png" "$work/square_mask.png" -alpha off \
  -compose CopyOpacity -composite "$work/square.png"

# Thin inner rim to lift the square off dark backgrounds.
convert -size ${S}x${S} xc:none -fill none -stroke '#3f3f46' -strokewidth 6 \
  -draw "roundrectangle 27,27 996,996 207,207" "$work/rim.png"

# The mark as a white mask: the S stroke and three speed lines, slanted.
convert -size ${S}x${S} xc:black -fill none -stroke white \
  -strokewidth 116 -draw "stroke-linecap round stroke-linejoin round \
    path 'M 690,318 C 640,236 420,226 392,338 C 366,440 470,478 540,506 \
          C 616,536 700,580 668,690 C 632,804 392,806 334,712'" \
  -strokewidth 52 -draw "stroke-linecap round \
    line 150,452 250,452 line 112,540 270,540 line 170,628 250,628" \
  -distort AffineProjection '1,0,-0.18,1,160,0' "$work/mark_mask.png"

# Indigo-to-violet fill for the mark.
convert -size ${S}x${S} -define gradient:angle=135 \
  gradient:'#818cf8-#a855f7' "$work/mark_fill.png"
convert "$work/mark_fill.png" "$work/mark_mask.png" -alpha off \
  -compose CopyOpacity -composite "$work/mark.png"

convert "$work/square.png" "$work/rim.png" -compose Over -composite \
  "$work/mark.png" -compose Over -composite "$work/master.png"

size() { # size <pixels> <output>
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" \
    "${png_opts[@]}" "PNG32:$2"
}

size 32 "$icons/32x32.png"
size 128 "$icons/128x128.png"
size 256 "$icons/128x128@2x.png"
size 512 "$icons/icon-512.png"

for px in 16 32 48 64 128 256; do size "$px" "$work/ico-$px.png"; done
convert "$work"/ico-{16,32,48,64,128,256}.png "$icons/icon.ico"
cp "$icons/icon.ico" "$public/favicon.ico"
size 16 "$public/favicon-16x16.png"
size 32 "$public/favicon-32x32.png"
size 180 "$public/apple-touch-icon.png"

# ICNS: "icns", big-endian total length, then chunks of type + length + PNG.
be32() {
  printf '%08x' "$1" | sed 's/../\\x&/g' | xargs -0 printf '%b'
}
chunk() { # chunk <type> <png>
  local n
  n=$(stat -c %s "$2")
  printf '%s' "$1"
  be32 $((n + 8))
  cat "$2"
}
size 256 "$work/icns-256.png"
size 512 "$work/icns-512.png"
{ chunk ic08 "$work/icns-256.png"; chunk ic09 "$work/icns-512.png"; } > "$work/chunks.bin"
{ printf 'icns'; be32 $(( $(stat -c %s "$work/chunks.bin") + 8 )); cat "$work/chunks.bin"; } \
  > "$icons/icon.icns"

echo "icons written to $icons and $public"

#!/bin/sh
# Draws the six server icons (128 x 128 WebP) into screens/ServerSidebar/icons/.
# Run once by hand when an icon changes (needs ImageMagick with WebP); the
# images are kept in git, so builds do not need ImageMagick.
set -eu
out=$(cd "$(dirname "$0")/.." && pwd)/screens/ServerSidebar/icons
mkdir -p "$out"
icon() {  # name, gradient from, gradient to, shape drawing
  convert -size 128x128 "gradient:$2-$3" \
    \( -size 128x128 xc:none -fill white -draw "roundrectangle 0,0 127,127 28,28" \) -compose DstIn -composite \
    -fill 'rgba(255,255,255,0.92)' -stroke none -draw "$4" \
    -define webp:lossless=false -quality 86 "$out/$1.webp"
}
icon pruv      '#6366f1' '#1e1b4b' "polygon 64,22 100,64 64,106 28,64"
icon quorvane  '#f59e0b' '#7c2d12' "circle 64,64 64,28"
icon calvenry  '#10b981' '#064e3b' "polygon 64,24 104,100 24,100"
icon ostrelle  '#ec4899' '#500724' "roundrectangle 32,32 96,96 10,10"
icon vantorim  '#0ea5e9' '#0c4a6e' "polygon 30,34 98,34 64,100"
icon dranwe    '#ef4444' '#450a0a' "polygon 64,20 76,52 110,52 82,72 92,106 64,86 36,106 46,72 18,52 52,52"
ls -l "$out"

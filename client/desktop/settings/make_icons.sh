#!/usr/bin/env bash
# Redraws the application icons in icons/ (ImageMagick): a blue rounded
# square with a white speech bubble. The files are committed; run this only
# to change the picture. icons/32x32.rgba holds the raw pixels of
# icons/32x32.png, the window icon compiled into the program.
set -euo pipefail
cd "$(dirname "$0")/icons"
draw() {  # draw SIZE OUT
  local s=$1 r=$(($1 / 5))
  convert -size "${s}x${s}" xc:none \
    -fill '#396cd8' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $r,$r" \
    -fill white -draw "ellipse $((s / 2)),$((s * 9 / 20)) $((s * 3 / 10)),$((s / 4)) 0,360" \
    -draw "polygon $((s * 3 / 10)),$((s * 13 / 20)) $((s * 9 / 20)),$((s * 13 / 20)) $((s / 4)),$((s * 4 / 5))" \
    -depth 8 -define png:color-type=6 "$2"
}
draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
convert 32x32.png -depth 8 rgba:32x32.rgba
convert 32x32.png 128x128.png icon.ico
# icon.icns: the 'icns' container with the 128 and 256 pixel PNGs
python3 - <<'PY'
import struct
chunks = b''
for kind, name in ((b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png')):
    data = open(name, 'rb').read()
    chunks += kind + struct.pack('>I', 8 + len(data)) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', 8 + len(chunks)) + chunks)
PY

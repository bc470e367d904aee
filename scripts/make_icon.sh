#!/usr/bin/env bash
# Draws Brimlet's icon (a 64x64 RGBA PNG: blue rounded square, the name in white on two lines),
# wraps it in a one-entry ICO and writes it as base64 into desktop/icon_data.cpp.
# Needs ImageMagick, the DejaVu fonts and python3. Run again only when the picture changes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 64x64 xc:none \
  -fill '#0799FF' -draw 'roundrectangle 0,0 63,63 12,12' \
  -fill white -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize 19 \
  -gravity center -interline-spacing -4 -annotate +0+0 $'Brim\nlet' \
  -strip -define png:exclude-chunks=date,time PNG32:"$work/icon.png"

python3 - "$work/icon.png" "$here/desktop/icon_data.cpp" <<'EOF'
import base64, struct, sys
png = open(sys.argv[1], "rb").read()
# ICONDIR (reserved, type 1 = icon, one entry) and ICONDIRENTRY (64x64, no palette, 1 plane,
# 32 bits per pixel, the PNG's size, its offset right after these 22 bytes).
ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 64, 64, 0, 0, 1, 32, len(png), 22) + png
text = base64.b64encode(ico).decode("ascii")
lines = [text[i:i + 96] for i in range(0, len(text), 96)]
with open(sys.argv[2], "w") as out:
    out.write("// The program's icon: a 64x64 PNG inside an ICO, as base64. Made by scripts/make_icon.sh.\n")
    out.write('#include "desktop/icon_data.hpp"\n\nnamespace brimlet {\n\n')
    out.write("const char* const iconStr =\n")
    out.write("\n".join('    "%s"' % line for line in lines))
    out.write(";\n\n}  // namespace brimlet\n")
EOF
echo "wrote desktop/icon_data.cpp" >&2

#!/usr/bin/env bash
# Renders every icon of the program from the one source drawing, icons/kelvora.svg:
#   web/src/assets/kelvora.png   the web UI's logo, 194x194, the mark on transparency
#   web/public/favicon.ico       the page icon, PNG images of 16, 24, 32, 48, 64 and 256 px
#   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.ico, icons/icon.icns
#                                the packaging icons: the mark on a dark rounded tile
#   res/icon.png                 256 px tile, shipped beside the program
# The outputs are committed; run this again only after changing the drawing.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$root/icons/kelvora.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tile_colour='#080D11'

# The mark alone at N px, 8-bit RGBA, without the time stamps ImageMagick would add.
mark() { # size out
  rsvg-convert -w "$1" -h "$1" "$src" -o "$work/raw.png"
  convert "$work/raw.png" -strip PNG32:"$2"
}

# The mark at 80 % on a dark tile with rounded corners, N px square.
tile() { # size out
  local n=$1 inner radius
  inner=$(((n * 4 + 4) / 5))
  radius=$(((n + 4) / 8))
  rsvg-convert -w "$inner" -h "$inner" "$src" -o "$work/inner.png"
  convert -size "${n}x${n}" xc:none -fill "$tile_colour" \
    -draw "roundrectangle 0,0 $((n - 1)),$((n - 1)) $radius,$radius" \
    "$work/inner.png" -gravity center -composite -strip PNG32:"$2"
}

byte() { printf '%b' "\\0$(printf %o $(($1 & 255)))"; }
le16() { byte "$1"; byte $(($1 >> 8)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }
be32() { byte $(($1 >> 24)); byte $(($1 >> 16)); byte $(($1 >> 8)); byte "$1"; }
bytes() { stat -c %s "$1"; }

# An ICO file whose images are all PNG (32 bits per pixel): a 6-byte header, one 16-byte entry
# per image, then the PNG files themselves.
write_ico() { # out png...
  local out=$1 png size offset
  shift
  offset=$((6 + 16 * $#))
  {
    le16 0; le16 1; le16 $#
    for png in "$@"; do
      size=$(identify -format %w "$png")
      ((size >= 256)) && size=0 # 0 stands for 256
      byte "$size"; byte "$size"; byte 0; byte 0
      le16 1; le16 32; le32 "$(bytes "$png")"; le32 "$offset"
      offset=$((offset + $(bytes "$png")))
    done
    cat "$@"
  } >"$out"
}

# An ICNS file: "icns", the big-endian file length, then per image its four-letter type, the
# big-endian length of the entry (8 + data) and the PNG data.
write_icns() { # out type png type png...
  local out=$1 total=8 i
  shift
  local args=("$@")
  for ((i = 1; i < ${#args[@]}; i += 2)); do total=$((total + 8 + $(bytes "${args[i]}"))); done
  {
    printf icns; be32 "$total"
    for ((i = 0; i < ${#args[@]}; i += 2)); do
      printf %s "${args[i]}"; be32 $((8 + $(bytes "${args[i + 1]}"))); cat "${args[i + 1]}"
    done
  } >"$out"
}

mkdir -p "$root/web/src/assets" "$root/web/public" "$root/res"

mark 194 "$root/web/src/assets/kelvora.png"
favicon=()
for n in 16 24 32 48 64 256; do
  mark "$n" "$work/mark-$n.png"
  favicon+=("$work/mark-$n.png")
done
write_ico "$root/web/public/favicon.ico" "${favicon[@]}"

for n in 16 24 32 48 64 128 256 512; do tile "$n" "$work/tile-$n.png"; done
cp "$work/tile-32.png" "$root/icons/32x32.png"
cp "$work/tile-128.png" "$root/icons/128x128.png"
cp "$work/tile-256.png" "$root/icons/128x128@2x.png"
cp "$work/tile-256.png" "$root/res/icon.png"
write_ico "$root/icons/icon.ico" "$work"/tile-{16,24,32,48,64,256}.png
write_icns "$root/icons/icon.icns" icp4 "$work/tile-16.png" icp5 "$work/tile-32.png" \
  icp6 "$work/tile-64.png" ic07 "$work/tile-128.png" ic08 "$work/tile-256.png" ic09 "$work/tile-512.png"
echo "icons written"

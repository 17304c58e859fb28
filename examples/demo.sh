#!/usr/bin/env bash
# make demo: the pelxamesh tool on the sample files, each command shown
# before its output. The slice previews stay in IMAGES_DIR.
# Usage: examples/demo.sh PELXAMESH_TOOL EXAMPLES_DIR IMAGES_DIR
set -euo pipefail
tool=$(realpath "$1")
examples=$(realpath "$2")
mkdir -p "$3"
images=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$examples" examples

# Commands in bold on a terminal.
bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
show() {
  printf '\n%s$ pelxamesh %s%s\n' "$bold" "$*" "$plain"
  "$tool" "$@"
}

show info examples/lattice.pxm
show info examples/tetra_mesh.pxm
show info --json examples/labels.pxm
show check examples/lattice.pxm examples/tetra_mesh.pxm examples/labels.pxm
show stats examples/tetra_mesh.pxm
show stats examples/labels.pxm

# A round trip: to ASCII, then to big-endian binary packed by VoZip, and the
# arrays compared with the original's, value for value.
show convert examples/tetra_mesh.pxm tetra.ascii.pxm --ascii
show convert tetra.ascii.pxm tetra.zip.pxm --big-endian --codec VoZip
show info tetra.zip.pxm
printf '\n%sRound trip examples/tetra_mesh.pxm -> ASCII -> big-endian VoZip:%s\n' "$bold" "$plain"
refs=$("$tool" info --json examples/tetra_mesh.pxm | sed -n 's/^ *"reference": "\(@[0-9]*\)",$/\1/p')
same=0
for ref in $refs; do
  "$tool" extract examples/tetra_mesh.pxm "$ref" a.raw
  "$tool" extract tetra.zip.pxm "$ref" b.raw
  if cmp -s a.raw b.raw; then
    same=$((same + 1))
  else
    echo "  array $ref differs"
    exit 1
  fi
done
echo "  all $same arrays identical ($(stat -c %s examples/tetra_mesh.pxm) bytes little-endian, $(stat -c %s tetra.ascii.pxm) as ASCII, $(stat -c %s tetra.zip.pxm) packed)"

# Slice previews as PNG images: the warm spot in the middle of the lattice,
# and the label volume cut upright, its floor at the bottom. Written and
# shown under the folder where they stay, not the scratch folder's name.
show slice examples/lattice.pxm --colormap viridis --scale 16 -o "$images/lattice.png"
show slice examples/labels.pxm --axis y --scale 4 -o "$images/labels.png"
printf '\n%sSlice previews:%s\n' "$bold" "$plain"
for image in lattice labels; do echo "  $images/$image.png"; done

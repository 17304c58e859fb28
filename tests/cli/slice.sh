# slice: what each image shows on standard output; then the arrays, slices
# and outputs it cannot draw, with exit code 1, a message naming the file and
# what was wrong, and no image left behind.
run() { "$@"; echo "$* -> $?"; }
ln -s "$EXAMPLES" examples
run pelxamesh slice examples/lattice.pxm -o lattice.png
run pelxamesh slice examples/labels.pxm --axis y --index 10 --scale 2 -o labels.png
run pelxamesh slice examples/lattice.pxm --axis x --range 30: --colormap viridis -o x.png
run pelxamesh slice examples/labels.pxm --colormap gray -o gray.png
cat examples/lattice.pxm | pelxamesh slice - --axis y -o - | head -c 4 | od -An -c

# A file with text, with a 4-dimensional location and a packed array of an
# unknown codec, each beside a lattice array that can be drawn.
{
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Grid 2 2\ndefine Hyper 2 2 2 2\n'
  printf 'Grid { char* Names } @1\nHyper { float W } @2\nGrid { short S } @3\nGrid { float V } @4(VoMystery,4)\n\n'
  printf '@1\nabcd\n@2\n'; head -c 64 /dev/zero; printf '\n@3\n\001\000\002\000\003\000\004\000\n@4\nxxxx\n'
} > mixed.pxm
# A slice of 4096 x 4096 nodes, too large for an image scaled 5 times.
{ printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Big 4096 4096 1\nBig { byte B } @1\n\n@1\n'; } > big.pxm
truncate -s +16M big.pxm && echo >> big.pxm
run pelxamesh slice mixed.pxm -o default.png
run pelxamesh slice mixed.pxm --array Names -o t.png
run pelxamesh slice mixed.pxm --array W -o t.png
run pelxamesh slice mixed.pxm --array V -o t.png
run pelxamesh slice examples/tetra_mesh.pxm -o t.png
run pelxamesh slice examples/tetra_mesh.pxm --array Pressure -o t.png
run pelxamesh slice examples/lattice.pxm --array Density -o t.png
run pelxamesh slice examples/lattice.pxm --index 8 -o t.png
run pelxamesh slice examples/lattice.pxm --axis x --index 12 -o t.png
run pelxamesh slice examples/lattice.pxm --component 1 -o t.png
run pelxamesh slice big.pxm --scale 5 -o t.png
run pelxamesh slice examples/lattice.pxm -o no/such/folder/t.png
run pelxamesh slice examples/lattice.pxm -o /dev/full
[ -c /dev/full ] || echo "/dev/full is gone"
ls *.png

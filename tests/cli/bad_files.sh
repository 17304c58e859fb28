# Files that cannot be read or are invalid: exit code 1, and messages on
# standard error that name the file (the library's own carry the line too).
run() { "$@"; echo "$* -> $?"; }
good() {  # two little-endian floats on two nodes
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { float Values } @1\n\n@1\n'
  printf '\000\000\200\077\000\000\000\100\n'
}
good > good.pxm
printf '# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { float Values @1\n' > syntax.pxm
good | head -c -5 > truncated.pxm
printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { float Values } @1(VoZip,4)\n\n@1\nxxxx\n' > corrupt.pxm
printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { float Values } @1(VoMystery,4)\n\n@1\nxxxx\n' > codec.pxm
: > empty.pxm

run pelxamesh info missing.pxm
run pelxamesh check good.pxm syntax.pxm truncated.pxm corrupt.pxm codec.pxm missing.pxm good.pxm
run pelxamesh check empty.pxm
# Files of other formats are named as such, not by the grammar's words for
# their first line; a comment before the magic line is still ours.
printf '$MeshFormat\n4.1 0 8\n$EndMeshFormat\n' > box.msh
printf '# vtk DataFile Version 3.0\nwavelet\nBINARY\n' > image.vtk
printf '\037\213\010\000\000\000\000\000\000\003binary' > volume.nii.gz
printf '# made by hand\n# PelxaMesh 3D ASCII 3.0\nnNodes x\n' > commented.pxm
run pelxamesh info box.msh
run pelxamesh check image.vtk volume.nii.gz commented.pxm
run pelxamesh info - < box.msh
# A damaged header is not a smaller file: one byte 0x8A in the sample's header,
# and numbers that do not fit. A file of its first line only holds nothing.
cp "$EXAMPLES/labels.pxm" labels.pxm
{ head -c 340 labels.pxm; printf '\212'; tail -c +342 labels.pxm; } > damaged.pxm
printf '# PelxaMesh 3D ASCII 3.0\ndefine Lattice 4294967296\n' > range.pxm
printf '# PelxaMesh 3D ASCII 3.0\ndefine Lattice -1 64 64\n' > negative.pxm
printf '# PelxaMesh 3D ASCII 3.0\n' > nothing.pxm
run pelxamesh check nothing.pxm damaged.pxm range.pxm negative.pxm labels.pxm
mkdir folder.pxm
run pelxamesh info folder.pxm
run pelxamesh stats truncated.pxm
run pelxamesh stats good.pxm --array Pressure
run pelxamesh extract good.pxm @7 out.raw
run pelxamesh extract codec.pxm Values out.raw
run pelxamesh extract good.pxm Values no/such/folder/out.raw
run pelxamesh convert good.pxm no/such/folder/out.pxm
run pelxamesh convert good.pxm /dev/full
# Strings have no text form: an ASCII output is refused before it exists.
printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { char* Tag } @1\n\n@1\nr \n' > strings.pxm
run pelxamesh convert strings.pxm strings-text.pxm --ascii
[ -e strings-text.pxm ] && echo "strings-text.pxm: FAILED, written"
[ -c /dev/full ] || echo "/dev/full is gone"
# A block given twice is refused when only located, as when read.
printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 3\nNodes { byte v } @1\n\n@1\n\001\002\003\n@1\n\007\010\011\n' > twice.pxm
run pelxamesh extract twice.pxm v twice.raw
run pelxamesh check twice.pxm
# Arrays are decoded side by side, yet what each holds or lacks is said in
# the file's order, whatever the number of threads.
{
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { float A } @1\nNodes { float B } @2(VoZip,4)\n'
  printf 'Nodes { float C } @3\nNodes { float D } @4(VoByteRLE,4)\n\n'
  printf '@1\n\000\000\200\077\000\000\000\100\n@2\nxxxx\n@3\n\000\000\100\100\000\000\200\100\n@4\n\177\000\000\000\n'
} > several.pxm
for threads in 1 4; do
  run pelxamesh --threads $threads check several.pxm
  run pelxamesh --threads $threads stats several.pxm
done

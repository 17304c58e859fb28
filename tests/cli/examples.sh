# Every command on the sample files, as a reader of the README would run them.
ln -s "$EXAMPLES" examples
for f in lattice tetra_mesh labels; do pelxamesh info examples/$f.pxm; done
pelxamesh check examples/lattice.pxm examples/tetra_mesh.pxm examples/labels.pxm
pelxamesh stats examples/lattice.pxm
pelxamesh stats examples/tetra_mesh.pxm --array Pressure
pelxamesh stats examples/labels.pxm
# The first two tetrahedra, and the label volume as bytes.
pelxamesh extract examples/tetra_mesh.pxm @4 - | od -An -td4 -N 32
pelxamesh extract examples/labels.pxm Labels labels.raw && wc -c < labels.raw
pelxamesh extract examples/labels.pxm Labels - | od -An -tu1 -j 100000 -N 16
cat examples/labels.pxm | pelxamesh info - | head -1

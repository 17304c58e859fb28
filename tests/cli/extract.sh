# Raw values in host order, or big-endian on request, from little- and
# big-endian files, through files and standard input and output.
little() {
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { float[2] Pair } @1\nNodes { short Count } @2\n\n'
  printf '@1\n\000\000\200\077\000\000\000\100\000\000\100\100\000\000\200\100\n@2\n\001\000\377\177\n'
}
big() {
  printf '# PelxaMesh 3D BINARY 2.1\nnNodes 2\nNodes { float[2] Pair } @1\nNodes { short Count } @2\n\n'
  printf '@1\n\077\200\000\000\100\000\000\000\100\100\000\000\100\200\000\000\n@2\n\000\001\177\377\n'
}
little > little.pxm
big > big.pxm
for f in little.pxm big.pxm; do
  for a in Pair @2; do
    pelxamesh extract $f $a host.raw && pelxamesh extract $f $a big.raw --big-endian || echo failed
    echo "$f $a host:$(od -An -tx1 host.raw) big:$(od -An -tx1 big.raw)"
  done
done
big | pelxamesh extract - Count - | od -An -tx1
pelxamesh extract little.pxm Count - --big-endian | od -An -tx1
# A box of a lattice (node x + 3y + 6z holds that number): x fastest, from
# the file as located and from standard input as read whole.
lattice() {
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 3 2 2\nLattice { byte V } @1\nLattice { short[2] P } @2\n\n@1\n'
  printf '\000\001\002\003\004\005\006\007\010\011\012\013\n@2\n'
  for i in 0 1 2 3 4 5 6 7 8 9 10 11; do printf "\\$(printf %03o $i)\\000\\$(printf %03o $((i + 100)))\\000"; done
  printf '\n'
}
lattice > lattice.pxm
pelxamesh extract lattice.pxm V - --box 1:3,:,1: | od -An -tu1
lattice | pelxamesh extract - V - --box 1:3,:,1: | od -An -tu1
pelxamesh extract lattice.pxm P - --box 2:3,1:2,0:2 --big-endian | od -An -tx1
pelxamesh extract lattice.pxm V empty.raw --box 1:1,:,: && wc -c < empty.raw
for box in 1:3,0:1 0:4,:,: 2:1,:,: a:b,:,: ; do
  pelxamesh extract lattice.pxm V - --box $box; echo "--box $box -> $?"
done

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

# An output is replaced only by a complete file: a convert killed by any
# signal, or stopped by a file size limit, leaves the old output byte for byte
# and nothing else beside it. SIGINT and SIGTERM end the tool with 130 and 143.
{
  printf '# PelxaMesh 3D ASCII 3.0\n\ndefine Lattice 256 256 64\n\nLattice { float Data } @1\n\n# Data section follows\n@1\n'
  yes 1.25 | head -n 4194304
} > big.pxm
echo "old output" > out.pxm
chmod 640 out.pxm
listing() { ls -A | tr '\n' ' '; echo; }
kept() { cmp -s out.pxm <(echo "old output") && echo "old output kept" || echo "old output LOST"; }

for sig in INT TERM KILL; do
  pelxamesh convert big.pxm out.pxm --ascii 2>err.txt &
  pid=$!
  sleep 0.5
  kill -$sig $pid
  { wait $pid; } 2>/dev/null
  status=$?
  echo "SIG$sig: exit $status, $(kept), stderr: $(wc -c < err.txt) bytes"
  rm -f err.txt
  listing
done

(ulimit -f 8; pelxamesh convert big.pxm out.pxm --ascii 2>err.txt)
echo "size limit: exit $?, $(kept), $(sed 's/^.*: cannot write: /cannot write: /' err.txt)"
rm -f err.txt
listing
# The permissions of the file replaced are kept.
pelxamesh convert "$EXAMPLES/lattice.pxm" out.pxm --little-endian && stat -c '%a' out.pxm
listing

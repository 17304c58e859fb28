# An output is replaced only by a complete file: a convert killed by any
# signal while it writes, or stopped by a file size limit, leaves the old
# output byte for byte and nothing else beside it. SIGINT and SIGTERM end the
# tool with 130 and 143.
{
  printf '# PelxaMesh 3D ASCII 3.0\n\ndefine Lattice 256 256 256\n\nLattice { float Data } @1\n\n# Data section follows\n@1\n'
  yes 1.25 | head -n 16777216
} > big.pxm
echo "old output" > out.pxm
chmod 640 out.pxm
listing() { ls -A | tr '\n' ' '; echo; }
kept() { cmp -s out.pxm <(echo "old output") && echo "old output kept" || echo "old output LOST"; }

# True once the tool holds the temporary it writes the new output to: an
# unnamed file of this folder, or a named one beside the target.
writing() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q -e '/#[0-9]* (deleted)$' -e 'pxm-tmp'; }
for sig in INT TERM KILL; do
  pelxamesh convert big.pxm out.pxm --ascii 2>err.txt &
  pid=$!
  for _ in $(seq 3000); do writing $pid && break; sleep 0.01; done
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
# Onto itself: the arrays are loaded before the file is replaced, so a file
# converted onto itself and back is the file it was.
cp "$EXAMPLES/tetra_mesh.pxm" self.pxm
pelxamesh convert self.pxm self.pxm --big-endian --codec VoZip &&
  pelxamesh convert self.pxm self.pxm --little-endian --codec none &&
  cmp self.pxm "$EXAMPLES/tetra_mesh.pxm" && echo "onto itself and back: the same bytes"

# Every output writes through a link to nothing, as the shell's ">" does: the
# file it names is made and the link stays. Links that point at each other are
# refused.
ln -s made.pxm converted.pxm && ln -s made.raw extracted.raw && ln -s made.png sliced.png
ln -s loop2 loop1 && ln -s loop1 loop2
pelxamesh convert "$EXAMPLES/lattice.pxm" converted.pxm &&
  pelxamesh extract "$EXAMPLES/lattice.pxm" Temperature extracted.raw &&
  pelxamesh slice "$EXAMPLES/lattice.pxm" -o sliced.png
for link in converted.pxm extracted.raw sliced.png; do
  echo "$link -> $(readlink $link): $(stat -c %F "$(readlink $link)")$([ -s "$link" ] || echo ", empty")"
done
for command in "convert $EXAMPLES/lattice.pxm loop1" "extract $EXAMPLES/lattice.pxm Temperature loop1" \
               "slice $EXAMPLES/lattice.pxm -o loop1"; do
  pelxamesh $command 2>&1
  echo "exit $?, loop1 -> $(readlink loop1), loop2 -> $(readlink loop2)"
done
rm converted.pxm extracted.raw sliced.png made.* loop1 loop2

# A writable file in a folder that cannot take the temporary: the message
# names the folder, and the file is left as it was. Root may write anywhere,
# so the tool then runs as another user.
mkdir locked && echo "old output" > locked/out.pxm && chmod 666 locked/out.pxm && chmod 555 locked
as_user() { if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
as_user pelxamesh convert "$EXAMPLES/lattice.pxm" locked/out.pxm 2>&1
echo "exit $?, $(cat locked/out.pxm), $(ls -A locked)"
chmod 755 locked && rm -r locked
listing

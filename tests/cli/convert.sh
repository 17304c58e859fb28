# Every example through every output format and codec, then back in its own
# format: the arrays come out identical, value for value, each time.
references() { pelxamesh info --json "$1" | sed -n 's/^ *"reference": "\(@[0-9]*\)",$/\1/p'; }
same() {
  for ref in $(references "$1"); do
    pelxamesh extract "$1" "$ref" a.raw && pelxamesh extract "$2" "$ref" b.raw || return 1
    cmp -s a.raw b.raw || { echo "$2: array $ref differs from $1"; return 1; }
  done
}
# The format and the codecs of a file, as info --json tells them.
describe() {
  pelxamesh info --json "$1" | sed -n 's/^  "format": "\(.*\)",$/\1/p; s/^ *"codec": \(.*\),$/\1/p' | sort -u | tr '\n' ' '
}
for f in "$EXAMPLES"/*.pxm; do
  name=$(basename "$f" .pxm)
  echo "$name: $(describe "$f")"
  case $(head -1 "$f") in
    *ASCII*) home=--ascii ;;
    *LITTLE*) home=--little-endian ;;
    *) home=--big-endian ;;
  esac
  codec=$(pelxamesh info --json "$f" | sed -n 's/^ *"codec": "\(.*\)",$/\1/p' | head -1)
  home="$home --codec ${codec:-none}"
  for format in --ascii --binary --little-endian --big-endian; do
    codecs="none VoByteRLE VoZip VoRLEZ"
    [ $format = --ascii ] && codecs=none
    for codec in $codecs; do
      out="$name$format-$codec.pxm"
      pelxamesh convert "$f" "$out" $format --codec $codec && same "$f" "$out" || echo "$out: FAILED"
      # Back to where it came from, it is the very same file.
      pelxamesh convert "$out" back.pxm $home && cmp -s "$f" back.pxm || echo "$out back: FAILED"
      echo "  $format --codec $codec: $(describe "$out")"
    done
  done
  # Without options the format and the codecs stay; a version can be set.
  pelxamesh convert "$f" kept.pxm --version 2.0 && same "$f" kept.pxm || echo "kept: FAILED"
  echo "  (kept): $(describe kept.pxm)$(head -1 kept.pxm)"
done
# Standard input and output.
cat "$EXAMPLES/tetra_mesh.pxm" | pelxamesh convert - - --big-endian --codec VoRLEZ | pelxamesh check -
# The thread count changes no byte; a zip level changes the packing, never the values.
f="$EXAMPLES/lattice.pxm"
pelxamesh convert "$f" t1.pxm --big-endian --codec VoRLEZ --threads 1
pelxamesh --threads 3 convert "$f" t3.pxm --big-endian --codec VoRLEZ
cmp -s t1.pxm t3.pxm && echo "threads 1 and 3: same bytes" || echo "threads: FAILED"
for level in 1 9; do
  pelxamesh convert "$f" l$level.pxm --big-endian --codec VoRLEZ --level $level && same "$f" l$level.pxm &&
    echo "level $level: $(describe l$level.pxm)" || echo "level $level: FAILED"
done
cmp -s l1.pxm t1.pxm && echo "level 1: FAILED, the default level's bytes"
pelxamesh convert "$f" x.pxm --level 10 2>/dev/null || echo "level 10: exit $?"
pelxamesh convert "$f" x.pxm --threads 0 2>/dev/null || echo "threads 0: exit $?"
# ASCII keeps the format's six significant digits unless --exact; the values
# that changes are counted on standard error, and binary outputs refuse it.
printf '# PelxaMesh 3D ASCII 3.0\nnNodes 3\nNodes { double p } @1\n\n@1\n101325.5\n16777217\n0.5\n' > precise.pxm
pelxamesh convert precise.pxm rounded.pxm --ascii 2>&1
tail -4 rounded.pxm | tr '\n' '|'; echo
pelxamesh convert precise.pxm exact.pxm --ascii --exact 2>&1 && same precise.pxm exact.pxm && echo "exact: same values"
pelxamesh convert exact.pxm again.pxm --exact 2>&1 && cmp -s exact.pxm again.pxm && echo "exact of an ASCII input: same bytes"
pelxamesh convert precise.pxm x.pxm --exact --little-endian 2>/dev/null || echo "exact and binary: exit $?"

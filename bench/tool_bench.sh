#!/usr/bin/env bash
# The tool on a large sparse file. info locates the blocks from the header,
# against check, which reads and decodes every byte. slice along z and y
# reads only the slice's bytes, so it costs what the same slice costs in a
# file that holds nothing else; along x, whose values lie 4 KiB apart, it
# reads the block in pieces of a few MiB without holding it, against check.
# Prints the times and ratios; exits 1 when one misses its target.
set -euo pipefail
tool=${1:?usage: bench/tool_bench.sh PELXAMESH_TOOL}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A little-endian float lattice of the given dimensions with zeros of the
# given size, sparse on disk.
lattice() {
  {
    printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice %s\n' "$2"
    printf 'Lattice { float Density } @1\n\n@1\n'
  } >"$1"
  truncate -s "+$3" "$1" && echo >>"$1"
}
lattice "$dir/sparse.pxm" "1024 1024 512" 2G
lattice "$dir/plane_z.pxm" "1024 1024 1" 4M
lattice "$dir/plane_y.pxm" "1024 1 512" 2M

# Best of three runs each, in nanoseconds.
best() {
  local best=0 t0 t1
  for _ in 1 2 3; do
    t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
    if [ "$best" = 0 ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
  done
  echo "$best"
}
check=$(best "$tool" check "$dir/sparse.pxm")
info=$(best "$tool" info "$dir/sparse.pxm")
z=$(best "$tool" slice "$dir/sparse.pxm" --axis z -o "$dir/z.png")
z1=$(best "$tool" slice "$dir/plane_z.pxm" --axis z -o "$dir/z1.png")
y=$(best "$tool" slice "$dir/sparse.pxm" --axis y -o "$dir/y.png")
y1=$(best "$tool" slice "$dir/plane_y.pxm" --axis y -o "$dir/y1.png")
x=$(best "$tool" slice "$dir/sparse.pxm" --axis x -o "$dir/x.png")
awk -v c="$check" -v i="$info" -v z="$z" -v z1="$z1" -v y="$y" -v y1="$y1" -v x="$x" '
function row(name, t, limit) {
  r = t / limit_of
  printf "%-58s %8.4f %8s  %s\n", name, r, "< " limit, (r < limit ? "met" : "NOT MET")
  if (r >= limit) failed = 1
}
BEGIN {
  printf "\n%-58s %8s %8s  %s\n", "measure (2 GiB sparse lattice, 1024 x 1024 x 512 float)", "ratio", "target", "result"
  limit_of = c;  row("tool info / check", i, 0.01)
  limit_of = z1; row("tool slice --axis z / the same slice of a 4 MiB file", z, 1.5)
  limit_of = y1; row("tool slice --axis y / the same slice of a 2 MiB file", y, 1.5)
  limit_of = c;  row("tool slice --axis x (the block in pieces) / check", x, 1)
  printf "check %.1f ms, info %.1f ms; slice z %.1f ms (alone %.1f), y %.1f ms (alone %.1f), x %.1f ms\n",
         c / 1e6, i / 1e6, z / 1e6, z1 / 1e6, y / 1e6, y1 / 1e6, x / 1e6
  exit failed
}'

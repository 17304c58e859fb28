#!/usr/bin/env bash
# The tool's info against its check on a large sparse file: info locates the
# blocks from the header, check reads and decodes every byte. Prints both
# times and their ratio; exits 1 when info takes 1% of check's time or more.
set -euo pipefail
tool=${1:?usage: bench/tool_bench.sh PELXAMESH_TOOL}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file="$dir/sparse.pxm"
{
  printf '# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 1024 1024 512\n'
  printf 'Lattice { float Density } @1\n\n@1\n'
} >"$file"
truncate -s +2G "$file" && echo >>"$file"

# Best of three runs each, in nanoseconds.
best() {
  local best=0 t0 t1
  for _ in 1 2 3; do
    t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
    if [ "$best" = 0 ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
  done
  echo "$best"
}
info=$(best "$tool" info "$file")
check=$(best "$tool" check "$file")
awk -v i="$info" -v c="$check" 'BEGIN {
  r = i / c
  printf "\n%-40s %10s %10s  %s\n", "measure", "ratio", "target", "result"
  printf "%-40s %10.4f %10s  %s\n", "tool info / check, 2 GiB sparse file", r, "< 0.01", (r < 0.01 ? "met" : "NOT MET")
  printf "info %.1f ms, check %.1f ms\n", i / 1e6, c / 1e6
  exit (r < 0.01 ? 0 : 1)
}'

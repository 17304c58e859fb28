#!/usr/bin/env bash
# make demo: the C and Fortran examples, each writing its lattice, then a box
# of each file printed by read_box and the file described by the tool.
# Usage: examples/demo_capi.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
show() {
  printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"
  "$@"
}

PATH=$build/examples:$build/tools:$PATH
show write_lattice_c lattice_c.pxm
show read_box lattice_c.pxm Temperature 0 0 0 3 2 1
show read_box lattice_c.pxm Velocity 30 22 14 32 24 16
show pelxamesh info lattice_c.pxm
if [ -x "$build/examples/write_lattice_f" ]; then
  show write_lattice_f lattice_f.pxm
  show read_box lattice_f.pxm Temperature 0 0 0 3 2 1
  show pelxamesh info lattice_f.pxm
else
  printf '\nNo Fortran compiler was found: the Fortran example was not built.\n'
fi

#!/usr/bin/env bash
# pelxamesh_mpi against parallel HDF5 in the same run, on this machine's
# cores: a float lattice of MIB MiB (default 512) from 2 processes, the same
# boxes (a grid over y and z) for both. Targets: unpacked write and collective
# read at least 1.0x HDF5's; VoZip from 2 processes at least 1.7x from 1.
# Usage: bench/mpi_bench.sh BUILD_DIR [MIB] [REPS]
set -uo pipefail
build=${1:?usage: bench/mpi_bench.sh BUILD_DIR [MIB] [REPS]}
mib=${2:-512}
reps=${3:-3}
bench="$build/bench"
[ -x "$bench/mpi_bench" ] || { echo "mpi_bench: not built (no MPI)"; exit 0; }
files="$bench/mpi_files"
mkdir -p "$files"
# Open MPI refuses root unless told that it is meant; processes that wait
# yield the core instead of spinning on it.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_mpi_yield_when_idle=1
mpi() { local n=$1; shift; timeout 1200 mpiexec --oversubscribe -n "$n" "$@"; }
# Runs a measure, shows its line and keeps its seconds in $took.
measure() { local line; line=$(mpi "$@"); echo "$line"; took=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line"); }
echo "mpi_bench: ${mib} MiB float lattice, best of $reps; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
measure 2 "$bench/mpi_bench" write "$files/lattice.pxm" "$mib" "$reps"; ours_w=$took
measure 2 "$bench/mpi_bench" read "$files/lattice.pxm" "$mib" "$reps"; ours_r=$took
if [ -x "$bench/mpi_hdf5" ]; then
  measure 2 "$bench/mpi_hdf5" write "$files/lattice.h5" "$mib" "$reps"; h5_w=$took
  measure 2 "$bench/mpi_hdf5" read "$files/lattice.h5" "$mib" "$reps"; h5_r=$took
else
  echo "parallel HDF5: not built (libhdf5-openmpi-dev missing)"
fi
zip_reps=$(( reps > 2 ? 2 : reps ))
measure 1 "$bench/mpi_bench" zip "$files/zip1.pxm" "$mib" "$zip_reps"; zip1=$took
measure 2 "$bench/mpi_bench" zip "$files/zip2.pxm" "$mib" "$zip_reps"; zip2=$took
rm -f "$files"/lattice.pxm "$files"/lattice.h5 "$files"/zip1.pxm "$files"/zip2.pxm
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# ratio NAME FAST SLOW TARGET: throughput ratio = SLOW seconds / FAST seconds.
ratio() {
  if [ -z "$2" ] || [ -z "$3" ]; then echo "$1: not measured"; status=1; return; fi
  awk -v name="$1" -v a="$2" -v b="$3" -v t="$4" 'BEGIN {
    r = b / a; printf "%-46s %6.2fx (target %.1fx) %s\n", name, r, t, (r >= t ? "ok" : "MISSED"); exit (r >= t ? 0 : 1) }' || status=1
}
ratio "unpacked write, 2 ranks, vs parallel HDF5" "$ours_w" "${h5_w:-}" 1.0
ratio "collective read, 2 ranks, vs parallel HDF5" "$ours_r" "${h5_r:-}" 1.0
ratio "VoZip write, 2 ranks vs 1 rank" "$zip2" "$zip1" 1.7
exit $status

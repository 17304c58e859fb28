#!/usr/bin/env bash
# Runs every benchmark of a build tree (argument: the build directory) and
# prints each figure with its ratio to the limit measured in the same run.
# Every benchmark runs even when an earlier one misses a target; the exit
# status says whether any did.
set -uo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
status=0
run() { "$@" || status=1; }
run "$build/bench/codecs_bench" --benchmark_min_time=0.5
run "$build/bench/reader_bench" --benchmark_min_time=1
run "$build/bench/partial_bench" --benchmark_min_time=0.5
# The writer's files go to the build tree; library and limit share its filesystem.
run bash -c "cd '$build/bench' && ./writer_bench"
run "$build/bench/threads_bench"
run "$build/bench/indexed_bench"
# The C interface and the Fortran module against the C++ API (files in /dev/shm).
if [ -x "$build/bench/capi_bench" ]; then
  run "$build/bench/capi_bench"
fi
# The Python module's read against NumPy, with the interpreter it was built for.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -n "$python" ] && ls "$build"/python/pelxamesh/_core*.so >/dev/null 2>&1; then
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/python_read_bench.py"
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/python_partial_bench.py"
  # Handing a read lattice to VTK against reading it.
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/vtk_bench.py"
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/xarray_bench.py"
  # Partial reads of packed arrays through their index, on 1 GiB files made
  # once and kept in the build tree; the tool's check of them too.
  tool=""
  [ -x "$build/tools/pelxamesh" ] && tool="$build/tools/pelxamesh"
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/packed_bench.py" "$build/bench/data" $tool
  # The tool's check of several packed arrays on one thread and on two.
  [ -n "$tool" ] && PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/check_bench.py" "$build/bench/data" "$tool"
  # The compiled ParaView plugin against ParaView's image reader and the
  # Python plugin in pvbatch, on a 1 GiB lattice kept in the build tree.
  PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/paraview_plugin_bench.py" "$build" "$build/bench/data"
  # Local partial reads against h5py's, on files kept in the build tree.
  if "$python" -c 'import h5py' 2>/dev/null; then
    PYTHONPATH="$build/python" run "$python" "$(dirname "$0")/h5py_bench.py" "$build/bench/data"
  else
    echo "partial reads against h5py: not measured (h5py is not installed)"
  fi
else
  echo "python read and partial reads: not measured (the build has no Python module)"
fi
if [ -x "$build/tools/pelxamesh" ]; then
  run "$(dirname "$0")/tool_bench.sh" "$build/tools/pelxamesh"
fi
# One file from MPI processes against parallel HDF5, in the same run.
if [ -x "$build/bench/mpi_bench" ]; then
  run "$(dirname "$0")/mpi_bench.sh" "$build"
fi
# Reads over HTTP from nginx on a loopback port, through a delaying proxy
# (planes and boxes side by side with zarr among them); the files are kept in
# the build tree beside h5py_bench's.
run "${python:-python3}" "$(dirname "$0")/remote_bench.py" "$build"
exit $status

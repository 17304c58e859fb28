#!/usr/bin/env bash
# Runs the benchmarks two build trees share (say, a commit before a change
# and after it) turn about, ROUNDS times, and prints each one's summary table
# (every figure against its limit, measured in the same run) under the
# build's name. Each build runs its own commit's scripts. A change meant to
# keep the speed shows the same ratios on both sides; comparing ratios
# rather than times keeps a busy machine from deciding.
#   bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
set -uo pipefail
before=${1:?usage: bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
after=${2:?usage: bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
rounds=${3:-2}

source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }

# The summary of a benchmark's output: from the first line that matches
# FROM (its "measure" header unless told) on.
summary() { sed 's/\x1b\[[0-9;]*m//g' | awk -v from="$1" '$0 ~ from {on=1} on'; }

# build, name, FROM, command...: runs the command in the build's bench
# folder when its program is there.
one() {
  local build=$1 name=$2 from=$3
  shift 3
  [ -x "$build/bench/$name" ] || { echo "  ($name is not built in $build)"; return; }
  (cd "$build/bench" && "$@" 2>&1) | summary "$from"
}

for round in $(seq "$rounds"); do
  for build in "$before" "$after"; do
    src=$(source_of "$build")
    echo "=== round $round: $build ($(git -C "$src" log -1 --format=%h 2>/dev/null))"
    one "$build" codecs_bench '^measure ' ./codecs_bench --benchmark_min_time=0.5
    one "$build" reader_bench '^measure ' ./reader_bench --benchmark_min_time=1
    one "$build" partial_bench '^measure ' ./partial_bench --benchmark_min_time=0.5
    # The writer's ratios are counters of its benchmark table.
    one "$build" writer_bench '^Benchmark' ./writer_bench
    one "$build" threads_bench '^threads_bench:' ./threads_bench
    if [ -x "$build/tools/pelxamesh" ]; then
      echo "tool:"
      "$src/bench/tool_bench.sh" "$build/tools/pelxamesh" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tail -n 12
    fi
    echo "remote:"
    python3 "$src/bench/remote_bench.py" "$build" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tail -n 40
  done
done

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

# The summary table of a benchmark's output: from its "measure" header on.
summary() { sed 's/\x1b\[[0-9;]*m//g' | awk '/^measure /{on=1} on'; }

# build, name, command...: runs the command in the build's bench folder
# when its program is there.
one() {
  local build=$1 name=$2
  shift 2
  [ -x "$build/bench/$name" ] || [ "$name" = "-" ] || { echo "  ($name is not built in $build)"; return; }
  (cd "$build/bench" && "$@" 2>&1) | summary
}

for round in $(seq "$rounds"); do
  for build in "$before" "$after"; do
    src=$(source_of "$build")
    echo "=== round $round: $build ($(git -C "$src" log -1 --format=%h 2>/dev/null))"
    one "$build" codecs_bench ./codecs_bench --benchmark_min_time=0.5
    one "$build" reader_bench ./reader_bench --benchmark_min_time=1
    one "$build" partial_bench ./partial_bench --benchmark_min_time=0.5
    one "$build" writer_bench ./writer_bench
    one "$build" threads_bench ./threads_bench
    if [ -x "$build/tools/pelxamesh" ]; then
      echo "tool:"
      "$src/bench/tool_bench.sh" "$build/tools/pelxamesh" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tail -n 12
    fi
    echo "remote:"
    python3 "$src/bench/remote_bench.py" "$build" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tail -n 40
  done
done

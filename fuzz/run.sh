#!/usr/bin/env bash
# Runs each fuzz target of a build tree for the given number of seconds.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
# The corpus of each target grows in BUILD_DIR/corpus/<target>, seeded
# with small valid streams; crashes land in BUILD_DIR/crashes/<target>.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
status=0
for target in codecs_fuzz; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  "$build/fuzz/${target}_seeds" "$corpus"
  echo "== $target for ${seconds}s =="
  if ! "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -max_len=4096 \
       -artifact_prefix="$crashes/" -print_final_stats=1; then
    echo "$target found a crash; the input is in $crashes" >&2
    status=1
  fi
done
exit $status

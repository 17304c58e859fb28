#!/usr/bin/env bash
# Runs each fuzz target of a build tree for the given number of seconds.
# Usage: fuzz/run.sh BUILD_DIR SECONDS   (FUZZ_TARGETS="a b" runs only those)
# The corpus of each target grows in BUILD_DIR/corpus/<target>, seeded with
# the minimized corpus of fuzz/corpus/<target>, small valid inputs, the
# sample files and the test fixtures; fuzz/minimize.sh brings what a run
# found back into fuzz/corpus. Crashes land
# in BUILD_DIR/crashes/<target>, each target's log in BUILD_DIR/<target>.log.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

# Every sample file and fixture, whatever its extension: as a text, and as a
# file read both ways (the first byte of a file input holds the options).
# Finding none means the layout changed under this script: say so and stop
# rather than fuzz from nothing.
seed_read_corpora() {
  local strings="$build/corpus/read_string_fuzz" files="$build/corpus/read_file_fuzz"
  mkdir -p "$strings" "$files"
  cp "$here"/seeds/read/*.am "$strings"/ 2>/dev/null || true
  cp "$here"/seeds/read/*.bin "$files"/ 2>/dev/null || true
  local count=0 f name
  while IFS= read -r -d '' f; do
    name=$(basename "$f")
    cp "$f" "$strings/$name"
    { printf '\0'; cat "$f"; } > "$files/plain-$name"
    { printf '\1'; cat "$f"; } > "$files/recorded-$name"
    count=$((count + 1))
  done < <(find "$top/examples" "$top/tests/data" -type f ! -name '*.cpp' ! -name '*.txt' \
             ! -name '*.sh' ! -name '*.py' ! -name '*.cmake' ! -name '*.h' ! -name '*.md' -print0)
  if [ "$count" -eq 0 ]; then
    echo "fuzz/run.sh: no sample file or fixture found under examples/ or tests/data/" >&2
    exit 1
  fi
  echo "seeded the reader corpora with $count sample files and fixtures"
}

status=0
for target in ${FUZZ_TARGETS:-codecs_fuzz read_string_fuzz read_file_fuzz round_trip_fuzz}; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  # The minimized corpus kept in the repository starts every run.
  [ -d "$here/corpus/$target" ] && cp "$here/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  case $target in
    codecs_fuzz) "$build/fuzz/${target}_seeds" "$corpus"; dict=() ;;
    *) dict=(-dict="$here/header.dict") ;;
  esac
  [ "$target" = read_string_fuzz ] && seed_read_corpora
  [ "$target" = round_trip_fuzz ] && cp -n "$build/corpus/read_string_fuzz"/* "$corpus"/ 2>/dev/null || true
  echo "== $target for ${seconds}s =="
  if ! "$build/fuzz/$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" -max_len=8192 \
       -timeout=10 -rss_limit_mb=4096 -close_fd_mask=1 \
       -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/$target.log"; then
    tail -n 60 "$build/$target.log" >&2
    echo "$target found a crash; the input is in $crashes" >&2
    status=1
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)|^Done|cov:' \
    "$build/$target.log" | tail -n 4
  echo "corpus: $(ls "$corpus" | wc -l) inputs"
done
exit $status

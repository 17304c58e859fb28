#!/usr/bin/env bash
# Runs one command-line test case and compares what it did with what is expected:
#   CASE.sh.exit                 the exit code (0 when absent)
#   CASE.sh.stdout.exact         standard output byte for byte (empty when absent)
#   CASE.sh.stderr.exact         the same for standard error
#   CASE.sh.{stdout,stderr}.ignore   that stream is not compared
# The case runs in a fresh scratch folder, with the tool first on PATH and
# $EXAMPLES naming the folder of sample files.
# Usage: run.sh CASE.sh TOOL_DIR EXAMPLES_DIR SCRATCH_DIR
set -u
case_file=$1 tool_dir=$2 examples=$3 scratch=$4
name=$(basename "$case_file")
work="$scratch/$name.d"
rm -rf "$work" && mkdir -p "$work" || exit 1

(cd "$work" && PATH="$tool_dir:$PATH" EXAMPLES="$examples" LC_ALL=C bash "$case_file" >"$work/stdout" 2>"$work/stderr")
code=$?

failed=0
expected_code=0
[ -f "$case_file.exit" ] && expected_code=$(cat "$case_file.exit")
if [ "$code" != "$expected_code" ]; then
  echo "$name: exit code $code, expected $expected_code"
  failed=1
fi
for stream in stdout stderr; do
  [ -f "$case_file.$stream.ignore" ] && continue
  expected=/dev/null
  [ -f "$case_file.$stream.exact" ] && expected="$case_file.$stream.exact"
  if ! cmp -s "$expected" "$work/$stream"; then
    echo "$name: $stream differs from what is expected (- expected, + actual):"
    diff -u "$expected" "$work/$stream" | tail -n +3 | head -60
    failed=1
  fi
done
[ "$failed" = 0 ] && rm -rf "$work"
exit "$failed"

#!/usr/bin/env bash
# Replaces the corpora kept in fuzz/corpus/<target> by the smallest set of
# inputs that covers what they and a run's corpus (BUILD_DIR/corpus/<target>)
# reach, so the repository keeps what fuzzing found without its bulk.
# At most FUZZ_CORPUS_CAP inputs (default 300) are kept per target, the
# smallest first, so the repository stays light.
# Usage: fuzz/minimize.sh BUILD_DIR [TARGET...]
set -euo pipefail
build=${1:?usage: fuzz/minimize.sh BUILD_DIR [TARGET...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(codecs_fuzz read_string_fuzz read_file_fuzz round_trip_fuzz)
for target in "${targets[@]}"; do
  kept="$here/corpus/$target"
  merged=$(mktemp -d)
  mkdir -p "$kept" "$build/corpus/$target"
  dict=()
  [ "$target" = codecs_fuzz ] || dict=(-dict="$here/header.dict")
  "$build/fuzz/$target" -merge=1 "${dict[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
    -close_fd_mask=1 "$merged" "$kept" "$build/corpus/$target" 2>"$build/$target.merge.log"
  rm -f "$kept"/*
  ls -S -r "$merged" | head -n "${FUZZ_CORPUS_CAP:-300}" | while IFS= read -r f; do cp "$merged/$f" "$kept/"; done
  rm -rf "$merged"
  echo "$target: $(ls "$kept" | wc -l) inputs kept"
done

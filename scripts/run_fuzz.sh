#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (`make fuzz`) with their seeds
# (fuzz/corpus/<target>/) and dictionaries (fuzz/<target>.dict).
#
#   run_fuzz.sh BUILD_DIR
#       every target once over its seeds; fails when any of them fails
#   run_fuzz.sh BUILD_DIR TARGET SECONDS [LIBFUZZER_OPTION...]
#       one target for SECONDS; the inputs it finds go to
#       BUILD_DIR/corpus/TARGET, the seeds stay as they are, and a crash's
#       input to BUILD_DIR/crashes/TARGET/
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run_fuzz.sh BUILD_DIR [TARGET SECONDS [OPTION...]]}" && pwd)
shift

# The options and corpus folders of one target: its dictionary, a folder of
# its own for new inputs first, then its seeds.
target_args() {
  local target=$1 new=$2
  args=()
  if [[ -f $root/fuzz/$target.dict ]]; then args+=("-dict=$root/fuzz/$target.dict"); fi
  args+=("$new")
  if [[ -d $root/fuzz/corpus/$target ]]; then args+=("$root/fuzz/corpus/$target"); fi
}

if [[ $# -eq 0 ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  failed=()
  for binary in "$build"/fuzz/*_fuzz; do
    target=$(basename "$binary")
    mkdir -p "$scratch/$target"
    target_args "$target" "$scratch/$target"
    if ! "$binary" -runs=0 -artifact_prefix="$scratch/$target-" "${args[@]}" \
      >"$scratch/$target.log" 2>&1; then
      cat "$scratch/$target.log"
      echo "fuzz: $target failed on its seeds" >&2
      failed+=("$target")
      continue
    fi
    echo "fuzz: $target: $(grep -m1 -o 'INITED cov: [0-9]*' "$scratch/$target.log" || echo ran)"
  done
  if ((${#failed[@]})); then
    echo "fuzz: failed on their seeds: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi

target=$1
seconds=$2
shift 2
binary=$build/fuzz/$target
[[ -x $binary ]] || { echo "fuzz: no target $binary" >&2; exit 1; }
mkdir -p "$build/corpus/$target" "$build/crashes/$target"
target_args "$target" "$build/corpus/$target"
exec "$binary" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$build/crashes/$target/" "$@" "${args[@]}"

#!/usr/bin/env bash
# Runs every benchmark program of a Release build and prints, per group, the
# ratio of each of our variants to each reference variant. Benchmarks are
# named "<Group>/<variant>"; reference variants start with "ref_".
set -euo pipefail
build=${1:-build/release}
out=$(mktemp -d)
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  if ! "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
       --benchmark_min_time=0.5 ${BENCH_ARGS:-}; then
    status=1
  fi
done
python3 "$(dirname "$0")/bench_ratios.py" "$out"/*.json
exit $status

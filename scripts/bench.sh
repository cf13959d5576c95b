#!/usr/bin/env bash
# Runs every benchmark program of a Release build and prints, per group, the
# ratio of each of our variants to each reference variant, held against the
# goals of bench/goals.md. Benchmarks are named "<Group>/<variant>"; reference
# variants start with "ref_".
#
# One run of a benchmark says little on a shared machine: every benchmark runs
# BENCH_REPETITIONS times (5 by default; a benchmark may set its own count),
# its repetitions randomly interleaved with the other benchmarks of the same
# program, so that ours and its reference see the same moments of the machine.
# BENCH_ARGS adds flags (a --benchmark_filter, say); BENCH_ONLY names the
# programs to run (e.g. "log_bench hash_bench").
#
# A program named in SPLIT runs its references in a process of their own: its
# set-up is process-wide and would otherwise sit under the references too
# (the SQLite store installs its hooks into the library). Its two result
# files are joined into one, so that the pairs are made as for any program.
# (Its own filters come last, so a filter in BENCH_ARGS does not reach it.)
set -euo pipefail
build=${1:-build/release}
out=${BENCH_OUT:-$(mktemp -d)}
mkdir -p "$out"
repetitions=${BENCH_REPETITIONS:-5}
SPLIT="sqlite_cache_bench"
status=0
started=$SECONDS
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ -n "${BENCH_ONLY:-}" ] && [[ " $BENCH_ONLY " != *" $name "* ]]; then
    continue
  fi
  echo "== $name"
  t0=$SECONDS
  run() {
    "$b" --benchmark_out="$1" --benchmark_out_format=json \
      --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_display_aggregates_only=true \
      --benchmark_min_time=0.1 ${BENCH_ARGS:-} "${@:2}"
  }
  if [[ " $SPLIT " == *" $name "* ]]; then
    if ! run "$out/$name.ours.json" --benchmark_filter=-/ref_ ||
       ! run "$out/$name.ref.json" --benchmark_filter=/ref_; then
      status=1
    fi
    python3 - "$out/$name.ours.json" "$out/$name.ref.json" "$out/$name.json" <<'JOIN'
import json, sys
ours, ref = (json.load(open(p)) for p in sys.argv[1:3])
ours["benchmarks"] += ref["benchmarks"]
json.dump(ours, open(sys.argv[3], "w"), indent=1)
JOIN
    rm -f "$out/$name.ours.json" "$out/$name.ref.json"
  elif ! run "$out/$name.json"; then
    status=1
  fi
  echo "== $name took $((SECONDS - t0)) s"
done
echo "== all benchmarks took $((SECONDS - started)) s; results in $out"
python3 "$(dirname "$0")/bench_ratios.py" "$out"/*.json
exit $status

#!/usr/bin/env python3
"""Checks bench_ratios.py on small result files: pairing across the names
Google Benchmark appends, time units, repetitions paired by index, and the
verdicts of each kind of goal."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(name, real_time, unit="ns", rep=0, **counters):
    run = {"name": name, "run_name": name, "run_type": "iteration", "repetition_index": rep,
           "real_time": real_time, "time_unit": unit}
    run.update(counters)
    return run


RESULTS = {
    "benchmarks": [
        # ours in ms, the reference in us, with appended run attributes
        run("Pair/ours/iterations:1/manual_time", 3.0, "ms", 0),
        run("Pair/ours/iterations:1/manual_time", 4.0, "ms", 1),
        run("Pair/ours/iterations:1/manual_time", 5.0, "ms", 2),
        run("Pair/ref_other/manual_time", 2000.0, "us", 0),
        run("Pair/ref_other/manual_time", 2000.0, "us", 1),
        run("Pair/ref_other/manual_time", 2000.0, "us", 2),
        {"name": "Pair/ours_mean", "run_name": "Pair/ours", "run_type": "aggregate",
         "real_time": 1e9, "time_unit": "ns"},
        run("Args/ours/16", 10.0), run("Args/ref_x/16", 10.0),
        run("Args/ours/64", 30.0), run("Args/ref_x/64", 10.0),
        run("Memory/ours/iterations:1", 1.0, rss_MiB=7.5),
        run("Upload/ours", 30.0, "ms"), run("Upload/ref_write", 5.0, "ms"),
        run("Plain/ours", 4.0), run("Plain/ref_y", 2.0),
    ]
}

GOALS = """
| Benchmark | Reference | Goal | Why |
|---|---|---|---|
| `Pair/ours` | `ref_other` | ≤ 2.1× | spans: 1.5 to 2.5 around a median of 2 |
| `Args/ours` | `ref_x` | ≤ 1.5× | holds for each argument |
| `Memory/ours` | `counter rss_MiB` | < 8 MiB | a counter |
| `Upload/ours` | `ref_write (difference)` | < 20 ms | a difference |
| `Missing/ours` | `ref_x` | ≤ 1× | never run |
| `Plain/ours` | `ref_y` | none | shown without a goal |
"""

EXPECTED = [
    ("Pair: ours / ref_other", "2.000× (1.500–2.500)", "goal ≤ 2.1×: met (spread spans the goal)"),
    ("Args/16: ours / ref_x", "1.000×", "goal ≤ 1.5×: met"),
    ("Args/64: ours / ref_x", "3.000×", "goal ≤ 1.5×: missed"),
    ("Plain: ours / ref_y", "2.000×", "no goal"),
]
EXPECTED_GOALS = [
    ("Memory/ours", "7.500", "met"),
    ("Upload/ours", "25.000", "missed"),
    ("Missing/ours", "—", "not run"),
    ("Plain/ours", "2.000×", "no goal"),
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "x_bench.json")
        goals = os.path.join(tmp, "goals.md")
        with open(results, "w") as f:
            json.dump(RESULTS, f)
        with open(goals, "w") as f:
            f.write(GOALS)
        out = subprocess.run([sys.executable, os.path.join(HERE, "bench_ratios.py"), "--goals", goals, results],
                             check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    failures = []
    for label, value, note in EXPECTED:
        if not any(l.startswith(label) and value in l and l.endswith(note) for l in lines):
            failures.append(f"no line '{label} … {value} … {note}'")
    for name, value, verdict in EXPECTED_GOALS:
        if not any(l.startswith(name + " ") and value in l and l.rstrip().endswith(verdict) for l in lines):
            failures.append(f"no goal line '{name} … {value} … {verdict}'")
    if "Pair: ours_mean" in out or "1000000" in out:
        failures.append("an aggregate was taken as a run")
    if failures:
        print(out)
        print("\n".join(failures))
        return 1
    print("bench_ratios: all cases pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Prints the ratios of our benchmark variants to the reference variants.

A benchmark named "Group/variant[/args]" is compared with every
"Group/ref_*[/args]" of the same file and the same arguments. The ratio is
ours / reference of the real time per iteration: below 1 means ours is faster.
"""
import json
import sys
from collections import defaultdict


def main(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        groups = defaultdict(dict)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            parts = b["name"].split("/")
            if len(parts) < 2:
                continue
            group, variant, rest = parts[0], parts[1], "/".join(parts[2:])
            groups[(group, rest)][variant] = b["real_time"]
        for (group, rest), variants in sorted(groups.items()):
            refs = {v: t for v, t in variants.items() if v.startswith("ref_")}
            for v, t in sorted(variants.items()):
                if v.startswith("ref_"):
                    continue
                for r, rt in sorted(refs.items()):
                    label = f"{group}{'/' + rest if rest else ''}: {v} / {r}"
                    rows.append((label, t / rt if rt else float("inf")))
    if not rows:
        print("no benchmark pairs found")
        return
    width = max(len(label) for label, _ in rows)
    print("\n== ratios (ours / reference; below 1 is faster)")
    for label, ratio in rows:
        print(f"{label.ljust(width)}  {ratio:6.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])

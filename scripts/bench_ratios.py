#!/usr/bin/env python3
"""Prints the ratios of our benchmark variants to the reference variants, and
holds each against its goal.

A benchmark named "Group/variant[/args]" is compared with every
"Group/ref_*[/args]" of the same file and the same arguments. The ratio is
ours / reference of the real time per iteration: below 1 means ours is faster.
Run with repetitions, each repetition of ours is paired with the same
repetition of the reference (random interleaving puts them close in time),
and the line shows the median of those ratios with their min-max.

The goals come from bench/goals.md, a Markdown table of rows
  | Group/variant[/args] | reference | goal | why that reference |
where the reference is
  ref_NAME               the ratio ours / ref_NAME
  ref_NAME (difference)  ours minus ref_NAME, in milliseconds
  counter NAME           the value of one of ours' counters
  time                   ours' real time per iteration, in milliseconds
and the goal is a comparison and a number ("≤ 1.5×", "< 8 MiB", "< 20 ms"),
or "none" for a pair whose reference is shown, and why, without a goal.
A row without arguments holds for every argument set of the pair. A goal is
met when the median meets it; when the min-max spans the goal the line says
so, since the run cannot decide it then.

  bench_ratios.py [--goals FILE] [--markdown] RESULT.json...
"""
import json
import os
import re
import statistics
import sys
from collections import defaultdict

# Name parts Google Benchmark appends that say how a benchmark was run, not
# what it measured; a pair matches whatever they are.
RUN_ATTRIBUTES = re.compile(r"^(iterations|min_time|min_warmup_time|repeats):|^(manual_time|real_time)$")
TO_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
COMPARISONS = {
    "≤": lambda v, g: v <= g,
    "<=": lambda v, g: v <= g,
    "<": lambda v, g: v < g,
    "≥": lambda v, g: v >= g,
    ">=": lambda v, g: v >= g,
    ">": lambda v, g: v > g,
}


def split_name(run_name):
    parts = [p for p in run_name.split("/") if not RUN_ATTRIBUTES.match(p)]
    if len(parts) < 2:
        return None
    return parts[0], parts[1], "/".join(parts[2:])


def load(paths):
    """{file: {(group, args): {variant: [run, ...] in repetition order}}}"""
    results = {}
    for path in paths:
        with open(path) as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError as e:
                print(f"bench_ratios: {path}: {e}", file=sys.stderr)
                continue
        groups = defaultdict(lambda: defaultdict(list))
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            name = split_name(b.get("run_name", b["name"]))
            if name is None:
                continue
            group, variant, args = name
            groups[(group, args)][variant].append(b)
        for runs in groups.values():
            for variant in runs:
                runs[variant].sort(key=lambda b: b.get("repetition_index", 0))
        results[os.path.basename(path)] = groups
    return results


def nanoseconds(run):
    return run["real_time"] * TO_NANOSECONDS.get(run.get("time_unit", "ns"), 1.0)


def spread(values):
    return statistics.median(values), min(values), max(values)


def parse_goals(path):
    goals = []
    if not path or not os.path.exists(path):
        return goals
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 4 or not line.lstrip().startswith("|"):
                continue
            bench, reference, goal, why = cells[0].strip("`"), cells[1].strip("`"), cells[2], cells[3]
            m = re.match(r"^\s*(≤|<=|<|≥|>=|>)\s*([0-9.]+)\s*(.*)$", goal)
            parts = bench.split("/")
            none = goal.lower() in ("none", "no goal")
            if (m is None and not none) or len(parts) < 2:
                continue  # the header, its rule, or a row that is not a goal
            goals.append(
                {
                    "group": parts[0],
                    "variant": parts[1],
                    "args": "/".join(parts[2:]) if len(parts) > 2 else None,
                    "reference": reference,
                    "op": None if none else m.group(1),
                    "value": None if none else float(m.group(2)),
                    "unit": "" if none else m.group(3).strip(),
                    "text": "none" if none else goal,
                    "why": why,
                }
            )
    return goals


def measure(goal, runs):
    """The per-repetition values the goal is held to, or None."""
    ours = runs.get(goal["variant"])
    if not ours:
        return None
    ref = goal["reference"]
    if ref.startswith("ref_"):
        name = ref.split()[0]
        theirs = runs.get(name)
        if not theirs:
            return None
        pairs = list(zip(ours, theirs))
        if "(difference)" in ref:
            return [(nanoseconds(a) - nanoseconds(b)) / 1e6 for a, b in pairs]
        return [nanoseconds(a) / nanoseconds(b) if nanoseconds(b) else float("inf") for a, b in pairs]
    if ref.startswith("counter "):
        counter = ref.split(None, 1)[1]
        values = [r[counter] for r in ours if counter in r]
        return values or None
    if ref == "time":
        return [nanoseconds(r) / 1e6 for r in ours]
    return None


def verdict(goal, values):
    median, low, high = spread(values)
    if goal["op"] is None:
        return median, low, high, "no goal"
    compare = COMPARISONS[goal["op"]]
    met = compare(median, goal["value"])
    undecided = compare(low, goal["value"]) != compare(high, goal["value"])
    return median, low, high, ("met" if met else "missed") + (" (spread spans the goal)" if undecided else "")


def figure(values, unit):
    median, low, high = spread(values)
    if len(values) == 1:
        return f"{median:.3f}{unit}"
    return f"{median:.3f}{unit} ({low:.3f}–{high:.3f})"


def main(argv):
    goals_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "goals.md")
    markdown = False
    paths = []
    i = 0
    while i < len(argv):
        if argv[i] == "--goals":
            goals_path = argv[i + 1]
            i += 1
        elif argv[i] == "--markdown":
            markdown = True
        else:
            paths.append(argv[i])
        i += 1
    results = load(paths)
    goals = parse_goals(goals_path)

    rows = []
    for file, groups in sorted(results.items()):
        for (group, args), runs in sorted(groups.items()):
            refs = sorted(v for v in runs if v.startswith("ref_"))
            for variant in sorted(v for v in runs if not v.startswith("ref_")):
                for ref in refs:
                    pairs = list(zip(runs[variant], runs[ref]))
                    ratios = [nanoseconds(a) / nanoseconds(b) if nanoseconds(b) else float("inf") for a, b in pairs]
                    if not ratios:
                        continue
                    held = [
                        g
                        for g in goals
                        if g["group"] == group
                        and g["variant"] == variant
                        and g["reference"].split()[0] == ref
                        and "(difference)" not in g["reference"]
                        and g["args"] in (None, args)
                    ]
                    label = f"{group}{'/' + args if args else ''}: {variant} / {ref}"
                    note = ""
                    if held:
                        *_, result = verdict(held[0], ratios)
                        note = result if held[0]["op"] is None else f"goal {held[0]['text']}: {result}"
                    rows.append((label, figure(ratios, "×"), note))
    if not rows:
        print("no benchmark pairs found")
    else:
        width = max(len(r[0]) for r in rows)
        fig = max(len(r[1]) for r in rows)
        print("\n== ratios (ours / reference; below 1 is faster; median (min–max) over repetitions)")
        for label, value, note in rows:
            print(f"{label.ljust(width)}  {value.ljust(fig)}  {note}".rstrip())

    # Every goal, met or missed, with the figure it was held to.
    table = []
    for goal in goals:
        found = False
        for file, groups in sorted(results.items()):
            for (group, args), runs in sorted(groups.items()):
                if group != goal["group"] or goal["args"] not in (None, args):
                    continue
                values = measure(goal, runs)
                if values is None:
                    continue
                found = True
                unit = "×" if goal["reference"].startswith("ref_") and "(difference)" not in goal["reference"] else ""
                *_, result = verdict(goal, values)
                name = f"{group}/{goal['variant']}{'/' + args if args else ''}"
                table.append((name, goal["reference"], goal["text"], figure(values, unit), result))
        if not found:
            name = f"{goal['group']}/{goal['variant']}{'/' + goal['args'] if goal['args'] else ''}"
            table.append((name, goal["reference"], goal["text"], "—", "not run"))
    if not table:
        return
    if markdown:
        print("\n| Benchmark | Held to | Goal | Figure, median (min–max) | |")
        print("|---|---|---|---|---|")
        for row in table:
            print("| " + " | ".join(row) + " |")
        return
    print("\n== goals (bench/goals.md)")
    widths = [max(len(r[i]) for r in table) for i in range(4)]
    for row in table:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row[:4])) + "  " + row[4])
    held = [r for r in table if r[4] != "no goal"]
    met = sum(1 for r in held if r[4].startswith("met"))
    print(f"\n{met} of {len(held)} goals met")


if __name__ == "__main__":
    main(sys.argv[1:])

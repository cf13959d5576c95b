#!/usr/bin/env python3
"""Reads the profiler's CSV exports with the csv module and prints what it
found, one tab-separated record a line, for the C++ test to compare with the
workload it ran. A row whose field count does not match its table's header
is an error (exit 1), which is what an unquoted comma in a name produces.

usage: csv_reader.py summary FILE | csv_reader.py detailed FILE
"""
import csv
import sys


def fail(message):
    print("error\t" + message)
    sys.exit(1)


def rows_of(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, strict=True))


def table(rows, start, header, out_name, width):
    """Rows after the header at rows[start] up to the next empty row."""
    if rows[start] != header:
        fail("expected header %r, got %r" % (header, rows[start]))
    i = start + 1
    while i < len(rows) and rows[i]:
        if len(rows[i]) != width:
            fail("%s row %r has %d fields" % (out_name, rows[i], len(rows[i])))
        print("\t".join([out_name] + rows[i]))
        i += 1
    return i


def skip_empty(rows, i):
    while i < len(rows) and not rows[i]:
        i += 1
    return i


def summary(path):
    rows = rows_of(path)
    if rows[0][0] != "frames" or len(rows[0]) != 2:
        fail("first row %r" % rows[0])
    print("frames\t" + rows[0][1])
    i = table(rows, 1, ["name", "group", "average", "max", "callaverage"], "timer", 5)
    i = table(rows, skip_empty(rows, i), ["group", "average", "max", "total"], "group", 4)
    i = table(rows, skip_empty(rows, i), ["group", "thread", "average", "total"], "groupthread", 4)
    for series in ("frametimecpu", "frametimegpu"):
        i = skip_empty(rows, i)
        if rows[i] != [series]:
            fail("expected %s, got %r" % (series, rows[i]))
        values = rows[i + 1]
        if values[-1] != "":
            fail("series does not end with a comma")
        floats = [float(v) for v in values[:-1]]
        print("series\t%s\t%d" % (series, len(floats)))
        i += 2
    i = skip_empty(rows, i)
    if rows[i] != ["Meta"]:
        fail("expected Meta, got %r" % rows[i])
    table(rows, i + 1, ["name", "average", "max", "total"], "meta", 4)


def detailed(path):
    rows = rows_of(path)
    i = skip_empty(rows, 0)
    base = rows[i]
    if len(base) != 4 or base[0] != "Base Ticks CPU:" or base[2] != "Base Ticks GPU:":
        fail("base row %r" % base)
    print("base\t%d\t%d" % (int(base[1]), int(base[3])))
    i += 1
    frame_header = ["Frame", "Frame Begin Time CPU (ms)", "Frame End Time CPU (ms)",
                    "Frame Begin Time GPU (ms)", "Frame End Time GPU (ms)"]
    scope_header = ["Group Name", "Scope Name", "Unique Id", "Parent Id", "Begin Time",
                    "End Time", "Labels"]
    while True:
        i = skip_empty(rows, i)
        if i >= len(rows):
            break
        if rows[i] != frame_header:
            fail("expected a frame header, got %r" % rows[i])
        frame = rows[i + 1]
        if len(frame) != 5:
            fail("frame row %r" % frame)
        number = int(frame[0])
        print("frame\t%d\t%s" % (number, "\t".join(frame[1:])))
        i += 2
        while True:
            i = skip_empty(rows, i)
            if i >= len(rows) or rows[i] == frame_header:
                break
            thread = rows[i]
            if len(thread) != 4 or thread[0] != "Thread Name:" or thread[2] != "Thread Id:":
                fail("thread row %r" % thread)
            int(thread[3])
            if rows[i + 1] != scope_header:
                fail("expected the scope header, got %r" % rows[i + 1])
            i += 2
            while i < len(rows) and rows[i]:
                scope = rows[i]
                if len(scope) < 6:
                    fail("scope row %r" % scope)
                int(scope[2]), int(scope[3]), float(scope[4]), float(scope[5])
                print("\t".join(["scope", str(number), thread[1], thread[3]] + scope))
                i += 1


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("summary", "detailed"):
        fail("usage: csv_reader.py summary|detailed FILE")
    (summary if sys.argv[1] == "summary" else detailed)(sys.argv[2])

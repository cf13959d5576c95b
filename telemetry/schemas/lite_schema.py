#!/usr/bin/env python3
"""Writes the runtime form of one telemetry schema: the same messages, fields
and numbers, generated for protobuf's lite runtime.

The schemas annotate messages and fields with custom options for the
ingestion side (table names, JSON names, personal data). Those live in the
descriptors only and never change a message's encoding, but they tie every
file to descriptor.proto and so to the full runtime, which registers and
parses every file's descriptor when the program starts. The runtime form
drops every custom option (a parenthesised name, in an option statement or
in a field's or enum value's bracket list) and the imports that only define
options, keeps every other option as it stands (packed, deprecated, ...), and
asks for the lite runtime.

    lite_schema.py SOURCE_ROOT RELATIVE_PATH OUTPUT_ROOT
"""
import os
import re
import sys

# Imports that only bring option definitions.
OPTION_IMPORTS = {
    "google/protobuf/descriptor.proto",
    "google/api/annotations.proto",
    "event/event_field_options.proto",
    "eventstream/core/hive_table_message_options.proto",
    "zorvat/protobuf/options.proto",
}


def tokens(text):
    """Splits the text into (kind, text) pairs: 'str', 'comment', 'other'."""
    out = []
    i = 0
    n = len(text)
    start = 0
    while i < n:
        c = text[i]
        if c in "\"'":
            if start < i:
                out.append(("other", text[start:i]))
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(("str", text[i:j + 1]))
            i = start = j + 1
        elif text.startswith("//", i):
            if start < i:
                out.append(("other", text[start:i]))
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(("comment", text[i:j]))
            i = start = j
        elif text.startswith("/*", i):
            if start < i:
                out.append(("other", text[start:i]))
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(("comment", text[i:j]))
            i = start = j
        else:
            i += 1
    if start < n:
        out.append(("other", text[start:]))
    # One character a token outside strings and comments, so that the
    # scanner below can count brackets.
    chars = []
    for kind, t in out:
        if kind == "other":
            chars.extend(("ch", ch) for ch in t)
        elif kind == "str":
            chars.append(("str", t))
    return chars


def join(chars):
    return "".join(t for _, t in chars)


def matching(chars, i):
    """Index just past the bracket group opening at chars[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth = 0
    for j in range(i, len(chars)):
        kind, t = chars[j]
        if kind != "ch":
            continue
        if t in pairs:
            depth += 1
        elif t in pairs.values():
            depth -= 1
            if depth == 0:
                return j + 1
    raise SystemExit("unbalanced brackets")


def split_top(chars):
    """Splits a bracket list's inside at its top-level commas."""
    parts, cur, depth = [], [], 0
    for kind, t in chars:
        if kind == "ch" and t in "([{":
            depth += 1
        elif kind == "ch" and t in ")]}":
            depth -= 1
        if kind == "ch" and t == "," and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append((kind, t))
    parts.append(cur)
    return parts


def is_custom(entry):
    text = join(entry).strip()
    return text.startswith("(")


def strip(chars):
    out = []
    i = 0
    n = len(chars)
    while i < n:
        kind, t = chars[i]
        # An option statement with a custom name: "option (name)... ;".
        if kind == "ch" and t == "o" and join(chars[i:i + 6]) == "option" and \
                (i == 0 or not re.match(r"\w", chars[i - 1][1])):
            j = i + 6
            while j < n and chars[j][1].isspace():
                j += 1
            if j < n and chars[j] == ("ch", "("):
                depth = 0
                while j < n:
                    k, c = chars[j]
                    if k == "ch" and c in "([{":
                        depth += 1
                    elif k == "ch" and c in ")]}":
                        depth -= 1
                    elif k == "ch" and c == ";" and depth == 0:
                        break
                    j += 1
                i = j + 1
                continue
        # A field's or enum value's option list.
        if kind == "ch" and t == "[":
            end = matching(chars, i)
            kept = [e for e in split_top(chars[i + 1:end - 1]) if not is_custom(e)]
            if kept:
                out.append(("ch", "["))
                out.append(("ch", ",".join(join(e) for e in kept)))
                out.append(("ch", "]"))
            i = end
            continue
        out.append(chars[i])
        i += 1
    return join(out)


def main():
    root, rel, out_root = sys.argv[1:4]
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        text = strip(tokens(f.read()))
    lines = []
    for line in text.splitlines():
        m = re.match(r'\s*import\s+(?:public\s+|weak\s+)?"([^"]+)"\s*;', line)
        if m and m.group(1) in OPTION_IMPORTS:
            continue
        if re.match(r"\s*option\s+optimize_for\b", line):
            continue
        lines.append(line)
        if re.match(r'\s*syntax\s*=', line):
            lines.append("option optimize_for = LITE_RUNTIME;")
    out = os.path.join(out_root, rel)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    text = "\n".join(lines) + "\n"
    # Unchanged output keeps its time, so that nothing rebuilds for nothing.
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()

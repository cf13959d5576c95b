#!/usr/bin/env python3
"""Checks which folder of the tree may include which.

Reads every #include of every tracked source file and fails, naming the
file, the line, the include and the rule, when

  - a library includes a folder above its own layer (LAYERS below), or a
    program (PROGRAMS);
  - a layer with a restricted view of the layers below it (RESTRICTED)
    includes something else of them;
  - a header of the base's bottom layer (BOTTOM) includes any other header
    of base/;
  - a library file outside the layers that may (LINUX_LAYERS) includes a
    Linux-specific header (LINUX_HEADERS), tests included;
  - a source file lies in a folder that the tables do not name;
  - a library file that is no test includes the tests' support
    (TEST_SUPPORT, testsupport/);
  - a file that ships (a library's or a tool's, not a test, a test helper,
    a benchmark or a fuzzer) closes a descriptor by hand (a raw `close(`)
    or deletes what it made by hand (a `delete` expression, the other half
    of a `new`), outside platform/ and the crash-report layer's own owners
    (OWNERS below; files yet to be mended are in OWNERS_PENDING, a list
    that only shrinks). Descriptors belong to platform/fd.h's ScopedFd (or
    another platform owner), objects to std::unique_ptr or a container.
    Placement new and a `new` that is never deleted (a process-wide
    object left for the exit) are allowed. Tests, benchmarks and fuzzers
    are left out on purpose: they hand descriptor ends to children and
    close them to make the other end see the end of the file.
  - a file includes a file that (through others) includes it back.

testsupport/ is the tests' own layer, right above the platform's: every
folder's tests above it use its peers, its certificate authority and its
home, and it stands on the platform alone. Only tests include it: a
folder's *_test.cc files and its test helpers (TEST_FILE: every test
helper is named *_test_util.h), and the programs. The platform's own
tests are below it and cannot include it, though their programs link it
(its home) like every test program.

    check_layering.py [--root DIR]          check the tree (default: this checkout)
    check_layering.py --graph [--root DIR]  print the include graph's figures
    check_layering.py --self-test           check the checker on planted faults
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The library layers, lowest first. A library file may include its own layer
# and every layer before it, nothing after it. The folders of one row are one
# component: they include one another freely. A file belongs to the folder of
# the table with the longest matching prefix. A new library folder gets its
# row here (or joins one) before its first file lands.
LAYERS = [
    ("platform", ["platform"]),
    # The Linux layer by resource: descriptors, clocks, threads, memory and
    # loaded libraries in platform/ itself, then files, processes and the
    # network.
    ("platform/files", ["platform/files"]),
    ("platform/process", ["platform/process"]),
    ("platform/network", ["platform/network"]),
    # The window toolkit's layer, apart so that only the installer links GTK.
    ("platform/gui", ["platform/gui"]),
    # Zip archives (libzip, which links libcrypto), apart for the same reason.
    ("platform/archive", ["platform/archive"]),
    # What the tests of every folder above share; built only with the tests.
    ("testsupport", ["testsupport"]),
    ("base", ["base"]),  # base/runtime, base/flags, base/tasks, base/data
    ("crashreport", ["crashreport"]),
    # The engine's value types and geometry: vectors, matrices, rotations,
    # frames, colours, boxes, rays and the queries over them. It stands on
    # the base alone.
    ("engine/math", ["engine/math"]),
    # The engine's reflection: interned names, dense maps, types, variants,
    # enum and class descriptors and their registries, the serialisation
    # names and the value properties. It stands on the value types and the
    # base; the value types never include it.
    ("engine/reflection", ["engine/reflection"]),
    # The component layer: fiber tasks and the runtime injector. It stands on
    # the base alone, beside the engine's value types rather than on them.
    ("engine/components", ["engine/components"]),
    ("storage", ["storage"]),
    # The transfer engine that net/http and the installer's sessions share.
    ("net/transfer", ["net/transfer"]),
    # Session analytics, a library of its own that the HTTP client reports
    # through.
    ("analytics", ["analytics"]),
    # The HTTP client, by concept, lowest first: the request model (requests,
    # responses, their text, trust and retry rules, body coding and the
    # hooks requests report through), the HTTP cache and cookies, the
    # statistics, the transport (libcurl, the connections and certificates)
    # and the client with its loop. No file lies in net/http itself: each
    # goes into the room of its concept.
    ("net/http/request", ["net/http/request"]),
    ("net/cache", ["net/cache"]),
    ("net/http/stats", ["net/http/stats"]),
    ("net/http/transport", ["net/http/transport"]),
    ("net/http/client", ["net/http/client"]),
    ("telemetry/schemas", ["telemetry/schemas"]),
    ("telemetry", ["telemetry"]),
    ("profiler/capture", ["profiler/capture"]),
    # The profiler: the scope interface and per-frame update (profiler/),
    # its core, exports and recording (profiler/core, profiler/export,
    # profiler/recording). One component: its folders call one another.
    ("profiler", ["profiler"]),
    ("crashhandler/handler", ["crashhandler/handler"]),
    ("crashhandler", ["crashhandler"]),
    ("installer", ["installer"]),
]

# Layers that see only part of the layers below them: of those, they include
# only these folders and headers.
RESTRICTED = {
    # The crash-report library stands on the Linux layer and a few base units.
    "crashreport": [
        "platform",
        "testsupport",
        "base/data/file_util.h",
        "base/data/hex_base64.h",
        "base/data/json_document.h",
        "base/runtime/guid.h",
        "base/runtime/random.h",
        "base/runtime/redaction_mark.h",
        "base/runtime/tvq_lock.h",
        "base/tasks/thread.h",
    ],
    # The math library stands on the base alone.
    "engine/math": ["base", "testsupport"],
    # The reflection stands on the value types and the base; its tests also
    # run python3 as an independent reader.
    "engine/reflection": [
        "engine/math",
        "base",
        "testsupport",
        "platform/files/temp_folder_test_util.h",
        "platform/process/program_test_util.h",
    ],
    # The component layer stands on the base alone; its tests also run
    # python3 over its dumps in a temporary folder.
    "engine/components": [
        "base",
        "testsupport",
        "platform/files/temp_folder_test_util.h",
        "platform/process/program_test_util.h",
    ],
    # The content store stands on the Linux layer and the base alone.
    "storage": ["platform", "testsupport", "base"],
    # The wire schemas are generated code over libprotobuf and lean on
    # nothing of ours; their tests count allocations in a memory category,
    # write bytes as hex and Base64, and run protoc and python3.
    "telemetry/schemas": [
        "base/runtime/memory.h",
        "base/data/hex_base64.h",
        "platform/process/program_test_util.h",
        "testsupport",
    ],
}

# The tests' support layer, and the files that are tests or their helpers
# (the only library files that may include it).
TEST_SUPPORT = "testsupport"
TEST_FILE = re.compile(r"(_test\.cc|_test_util\.h)$")

# Layers whose tests (a *_test.cc file, or a *_test_util.h helper) reach the layers above them named here (and the rows under those),
# which their test program links: they exercise the library through those
# layers' real traffic, or share the test helpers of one library's folders.
TEST_REACH = {
    # One library's folders share one test program and its test helpers.
    "platform": ["platform/files", "platform/process"],
    "platform/files": ["platform/process"],
    # The request's tests start requests the way the client does, with its
    # statistics and back end.
    "net/http/request": ["net/http/stats", "net/http/client"],
    # The WebSocket registry's tests run it in a real client, whose network
    # thread drives the sockets over the curl engine.
    "net/cache": ["net/http/stats", "net/http/transport", "net/http/client"],
    # The points reporter's and the mismatch report's tests send through the
    # HTTP client.
    "analytics": ["net"],
}


def is_test_file(path):
    return TEST_FILE.search(path) is not None


# The base's bottom layer: headers that the whole base includes, wherever
# their subsystem puts them. They include no header of base/ but each other.
BOTTOM = [
    "base/flags/crash.h",
    "base/flags/fast_flags.h",
    "base/flags/flags_loaded.h",
    "base/flags/flog.h",
    "base/runtime/arena.h",
    "base/runtime/memory.h",
    "base/runtime/random.h",
    "base/runtime/system_util.h",
    "base/runtime/time.h",
    "base/runtime/tvq_lock.h",
    "base/tasks/function.h",
    "base/tasks/kernel.h",
]

# Programs: each may include every library and its own folder; nothing
# includes a program. "tools/*" makes each folder under tools/ one program.
PROGRAMS = ["tools/*", "bench", "fuzz"]

# Build helpers: they include nothing of ours.
HELPERS = ["cmake"]

# Folders split into subfolders by concept, each subfolder its own row:
# --graph counts the includes between the subfolders and those running back
# up.
SPLIT_FOLDERS = ["net/http", "platform"]

# The layers that may include Linux-specific headers, with every row under
# them (platform/gui, platform/archive, ...).
LINUX_LAYERS = {"platform", "testsupport", "crashreport"}


def within(name, rows):
    """Whether a row name is one of rows or a row under one of them."""
    return any(name == row or name.startswith(row + "/") for row in rows)

LINUX_HEADERS = re.compile(
    r"^(sys|linux|asm|netinet|arpa|net)/"
    r"|^(unistd|fcntl|dirent|poll|spawn|pwd|pthread|sched|dlfcn|termios|syscall"
    r"|link|elf|execinfo|ucontext|ifaddrs)\.h$")

SOURCE_SUFFIXES = (".h", ".cc", ".c", ".S", ".inc")

# Where a descriptor may be closed and an object deleted by hand: the owners
# themselves, each for its reason. A folder ends with "/".
OWNERS = [
    "platform/",
    # The process-wide handler socket, an atomic descriptor that the crash
    # signal handler reads and that no owner object could hand it.
    "crashreport/client.cc",
    # The stand-in for the installed client application is built from
    # nothing of ours, as the application it stands for is.
    "tools/stub-client/",
    # The subsystem factories' create and destroy, called by the handle
    # that keeps the instance in an atomic slot.
    "base/runtime/subsystem.h",
    "analytics/telemetry_information.h",
    "telemetry/telemetry_router.cc",
    # Type-erased callables keep their own storage, as std::function does.
    "base/tasks/kernel.h",
    "base/runtime/signal.h",
    # A hash map's own bucket table, which shares a union with its inline
    # buckets.
    "analytics/influx_points.cc",
    # The process-wide crash handler client, in an atomic slot read without
    # a lock.
    "crashhandler/crashpad_callback.cc",
    # SQLite's mutex allocation hooks: SQLite holds what they make.
    "storage/sqlite_hooks.cc",
    # A unique_ptr's deleter, for storage that may live in an arena.
    "telemetry/zorvat_telemetry_impl.cc",
]

# Files that still delete by hand and are yet to move to owners. The list
# only shrinks: a file named here that no longer does is a fault, so that
# its entry goes.
OWNERS_PENDING = []

# Not shipped: tests and their helpers, benchmarks and fuzzers.
NOT_SHIPPED = re.compile(r"(_test\.cc|_test_util\.h|_test_util\.cc)$"
                         r"|^(bench|fuzz)/")

# Comments and string and character literals, blanked before the scan; the
# line breaks stay so that line numbers still hold.
CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"'
                        r'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
RAW_CLOSE = re.compile(r"(?<![\w.>:])(?:::\s*)?close\s*\(\s*[^)\s]")
DELETE = re.compile(r"(?<![\w])delete\b")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_index():
    """Folder -> (row number, row name) for every library folder."""
    index = {}
    for row, (name, folders) in enumerate(LAYERS):
        for folder in folders:
            index[folder] = (row, name)
    return index


def owner(path, index):
    """What a path belongs to: ("layer", row, name, folder),
    ("program", folder), ("helper", folder) or None."""
    parts = path.split("/")
    best = None
    for folder in index:
        fparts = folder.split("/")
        if parts[:len(fparts)] == fparts and len(parts) > len(fparts):
            if best is None or len(fparts) > len(best.split("/")):
                best = folder
    if best is not None:
        row, name = index[best]
        return ("layer", row, name, best)
    for program in PROGRAMS:
        pparts = program.split("/")
        if pparts[-1] == "*":
            base = pparts[:-1]
            if parts[:len(base)] == base and len(parts) > len(base) + 1:
                return ("program", "/".join(parts[:len(base) + 1]))
        elif parts[:len(pparts)] == pparts and len(parts) > len(pparts):
            return ("program", program)
    for helper in HELPERS:
        if parts[0] == helper and len(parts) > 1:
            return ("helper", helper)
    return None


def tracked_files(root):
    """The source files of the tree: git's list when it is a checkout, else
    every file outside build/ and hidden folders."""
    files = None
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], check=True,
                             capture_output=True).stdout.decode().strip()
        if os.path.realpath(top) == os.path.realpath(root):
            out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                                 capture_output=True).stdout.decode()
            # Files deleted in the working tree but not yet in the index
            # are left out.
            files = [f for f in out.split("\0")
                     if f and os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        pass
    if files is None:
        files = []
        for dirpath, dirnames, filenames in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            dirnames[:] = [d for d in dirnames if not d.startswith(".")
                           and not (rel == "." and d == "build")]
            for name in filenames:
                files.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(f for f in files if f.endswith(SOURCE_SUFFIXES))


def includes(text):
    """(line number, bracket, path) of each #include outside block comments."""
    found = []
    in_comment = False
    for number, line in enumerate(text.splitlines(), 1):
        if in_comment:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_comment = False
        stripped = re.sub(r"/\*.*?\*/", " ", line)
        start = stripped.find("/*")
        if start >= 0 and "//" not in stripped[:start]:
            in_comment = True
            stripped = stripped[:start]
        match = INCLUDE.match(stripped)
        if match:
            found.append((number, match.group(1), match.group(2)))
    return found


def resolve(path, bracket, include, files, ours):
    """The tree path an include names, or None when it is not one of ours.
    Like the compiler: a quoted include is looked for beside the file first,
    then from the root; an include that names no file but starts with one of
    our folders is judged by its path."""
    candidates = []
    if bracket == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(path), include))
        if include.startswith(("./", "../")):
            return beside
        candidates.append(beside)
    candidates.append(os.path.normpath(include))
    for candidate in candidates:
        if candidate in files:
            return candidate
    # <net/if.h> is the system's even though net/ is one of our folders.
    if bracket == '"' and include.split("/")[0] in ours:
        return os.path.normpath(include)
    return None


def include_graph(root):
    """(files, edges): our source files and the includes between them, each
    edge (including file, included file, line), the included file one of the
    tree's."""
    index = layer_index()
    files = tracked_files(root)
    fileset = set(files)
    ours = ({f.split("/")[0] for f in index} | {p.split("/")[0] for p in PROGRAMS}
            | {f.split("/")[0] for f in files if "/" in f})
    edges = []
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, bracket, include in includes(text):
            target = resolve(path, bracket, include, fileset, ours)
            if target is not None and target in fileset and target != path:
                edges.append((path, target, number))
    return files, edges


def include_cycles(files, edges):
    """The strongly connected sets of more than one file, each sorted: files
    that include one another, directly or through others (Tarjan's, without
    recursion)."""
    succ = {f: [] for f in files}
    for a, b, _ in edges:
        succ[a].append(b)
    order, low, on_stack, stack, cycles = {}, {}, set(), [], []
    for start in files:
        if start in order:
            continue
        work = [(start, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                order[node] = low[node] = len(order)
                stack.append(node)
                on_stack.add(node)
            if i < len(succ[node]):
                work.append((node, i + 1))
                nxt = succ[node][i]
                if nxt not in order:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], order[nxt])
                continue
            if low[node] == order[node]:
                members = []
                while True:
                    m = stack.pop()
                    on_stack.discard(m)
                    members.append(m)
                    if m == node:
                        break
                if len(members) > 1:
                    cycles.append(sorted(members))
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return sorted(cycles)


def cycle_path(cycle, edges):
    """One loop through a cycle's files, first file repeated at the end."""
    members = set(cycle)
    succ = {}
    for a, b, _ in edges:
        if a in members and b in members:
            succ.setdefault(a, []).append(b)
    start = cycle[0]
    # Breadth first from the start back to it, within the cycle.
    came = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in succ.get(node, []):
            if nxt == start:
                path = [node]
                while came[path[-1]] is not None:
                    path.append(came[path[-1]])
                return list(reversed(path)) + [start]
            if nxt not in came:
                came[nxt] = node
                queue.append(nxt)
    return cycle + [start]


def upward_edges(edges, index, reach=False):
    """Includes from a library folder to a later row's (the direction the
    table forbids), with tests' allowed reach left out; with reach, those
    alone."""
    found = []
    for a, b, number in edges:
        me, it = owner(a, index), owner(b, index)
        if me is None or it is None or me[0] != "layer" or it[0] != "layer":
            continue
        allowed = is_test_file(a) and within(it[2], TEST_REACH.get(me[2], []))
        if it[1] > me[1] and allowed == reach:
            found.append((a, b, number))
    return found


def graph(root):
    """Prints the include graph's figures: files, includes, the files that
    include one another in a loop, and includes that run back up the table,
    in all and between the subfolders of each split folder."""
    index = layer_index()
    files, edges = include_graph(root)
    cycles = include_cycles(files, edges)
    upward = upward_edges(edges, index)
    print(f"files: {len(files)} in {len({os.path.dirname(f) for f in files})} folders")
    print(f"includes between them: {len(edges)}")
    print(f"include cycles: {len(cycles)} ({sum(len(c) for c in cycles)} files)")
    for cycle in cycles:
        print("  cycle: " + " -> ".join(cycle_path(cycle, edges)))
    reach = upward_edges(edges, index, reach=True)
    # The same graph between folders: a loop there is two folders leaning on
    # each other, which rows cannot order.
    folders = sorted({os.path.dirname(f) for f in files})
    for label, kept in (("", edges), (" (library files alone)",
                                      [e for e in edges if not is_test_file(e[0])])):
        between = {(os.path.dirname(a), os.path.dirname(b), 0) for a, b, _ in kept
                   if os.path.dirname(a) != os.path.dirname(b)}
        loops = include_cycles(folders, sorted(between))
        print(f"folder loops{label}: {len(loops)}"
              + "".join(f"\n  {' <-> '.join(loop)}" for loop in loops))
    print(f"includes back up the table: {len(upward)}")
    for a, b, number in upward:
        print(f"  {a}:{number} -> {b}")
    print(f"test includes reaching up to what their program links (TEST_REACH): {len(reach)} "
          f"from {len({a for a, _, _ in reach})} file(s)")
    for parent in SPLIT_FOLDERS:
        subs = sorted({f for f in index if f.startswith(parent + "/")} |
                      ({parent} if parent in index else set()))
        inside = [(a, b, n) for a, b, n in edges
                  if owner(a, index) and owner(b, index)
                  and owner(a, index)[0] == "layer" and owner(b, index)[0] == "layer"
                  and owner(a, index)[3] in subs and owner(b, index)[3] in subs]
        across = [(a, b, n) for a, b, n in inside if owner(a, index)[3] != owner(b, index)[3]]
        back = [e for e in across if e in upward]
        tests = [e for e in across if e in reach]
        print(f"{parent}/: {len(subs)} folder(s) with rows, {len(inside)} includes inside, "
              f"{len(across)} between its folders, {len(back)} of them back up, "
              f"{len(tests)} tests' reach")
    return 0


def check(root):
    """Returns (faults, notes) of the tree under root."""
    index = layer_index()
    files = tracked_files(root)
    fileset = set(files)
    ours = ({f.split("/")[0] for f in index} | {p.split("/")[0] for p in PROGRAMS}
            | {f.split("/")[0] for f in files if "/" in f})
    bottom = set(BOTTOM)
    faults = []

    for path in files:
        me = owner(path, index)
        if me is None:
            if "/" in path:
                faults.append(f"{path}: folder {os.path.dirname(path)}/ is in no row of "
                              f"the layering table (scripts/check_layering.py)")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, bracket, include in includes(text):
            where = f"{path}:{number}: includes {bracket}{include}{'>' if bracket == '<' else bracket}"
            target_path = resolve(path, bracket, include, fileset, ours)
            if target_path is None:
                if (me[0] == "layer" and not within(me[2], LINUX_LAYERS)
                        and LINUX_HEADERS.search(include)):
                    faults.append(f"{where}: a Linux-specific header outside "
                                  f"platform/ and crashreport/; reach the system "
                                  f"through platform/")
                continue
            target = owner(target_path, index)
            if target is None:
                faults.append(f"{where}: {os.path.dirname(target_path)}/ is in no row "
                              f"of the layering table")
                continue
            if target[0] == "program":
                if me[0] != "program" or target[1] != me[1]:
                    faults.append(f"{where}: {target[1]}/ is a program; nothing "
                                  f"includes a program")
                continue
            if target[0] == "helper":
                continue
            if me[0] == "helper":
                faults.append(f"{where}: build helpers include nothing of ours")
                continue
            if me[0] == "program":
                continue
            my_row, my_name = me[1], me[2]
            its_row, its_name = target[1], target[2]
            if (its_name == TEST_SUPPORT and my_name != TEST_SUPPORT
                    and not TEST_FILE.search(path)):
                faults.append(f"{where}: {TEST_SUPPORT}/ is the tests' support; only "
                              f"tests and their helpers (*_test.cc, *_test_util.h) "
                              f"include it")
                continue
            if (its_row > my_row and is_test_file(path)
                    and within(its_name, TEST_REACH.get(my_name, []))):
                continue
            if its_row > my_row:
                faults.append(f"{where}: layer {my_name} may include only its own "
                              f"layer and those below it, not {its_name}")
                continue
            if its_row < my_row and my_name in RESTRICTED:
                allowed = RESTRICTED[my_name]
                if not any(target_path == a or target_path.startswith(a + "/")
                           for a in allowed):
                    faults.append(f"{where}: of the layers below it, {my_name} includes "
                                  f"only {', '.join(allowed)}")
                continue
            if path in bottom and target_path.startswith("base/") and target_path not in bottom:
                faults.append(f"{where}: {path} is in the base's bottom layer and "
                              f"includes no base header outside it")

    _, edges = include_graph(root)
    for cycle in include_cycles(files, edges):
        faults.append(f"{cycle[0]}: includes itself through "
                      f"{' -> '.join(cycle_path(cycle, edges))}; break the loop "
                      f"(a declaration, or the shared part in a header of its own)")

    notes = []
    for header in BOTTOM:
        if header not in fileset:
            faults.append(f"{header}: listed in the base's bottom layer but not in the tree")
    return faults, notes


def code_of(text):
    """The text with comments and literals blanked, lines kept."""
    return CODE_NOISE.sub(
        lambda m: "\n" * m.group(0).count("\n") if m.group(0)[0] in "/R" else '""', text)


def check_owners(root, files):
    """Faults of hand-closed descriptors and hand-deleted objects (the
    docstring's rule) in the files given, relative to root."""
    faults = []
    pending = set(OWNERS_PENDING)
    for path in files:
        if not path.endswith((".h", ".cc", ".c", ".inc")) or NOT_SHIPPED.search(path):
            continue
        if any(path == o or (o.endswith("/") and path.startswith(o)) for o in OWNERS):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            code = code_of(f.read())
        deletes = False
        for number, line in enumerate(code.split("\n"), 1):
            if RAW_CLOSE.search(line):
                faults.append(f"{path}:{number}: closes a descriptor by hand; let "
                              f"platform/fd.h's ScopedFd own it")
            for match in DELETE.finditer(line):
                before = line[:match.start()].rstrip()
                if before.endswith("=") or before.endswith("operator"):
                    continue  # a deleted function, or an allocation function
                deletes = True
                if path not in pending:
                    faults.append(f"{path}:{number}: deletes by hand; let std::unique_ptr "
                                  f"or a container own it")
        if path in pending and not deletes:
            faults.append(f"{path}: in OWNERS_PENDING but deletes nothing by hand any "
                          f"more; take it off the list")
    return faults


def report(root):
    faults, notes = check(root)
    faults += check_owners(root, tracked_files(root))
    for note in notes:
        print(f"note: {note}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s); the table is at the top of "
              f"scripts/check_layering.py")
        return 1
    print("layering: ok")
    return 0


# The self-test: a tiny tree that passes, and faults planted in copies of it.

FIXTURE = {
    "platform/pal.h": "#pragma once\n#include <sys/mman.h>\n#include <unistd.h>\n",
    "platform/pal.cc": '#include "platform/pal.h"\n#include <fcntl.h>\n#include <net/if.h>\n',
    "base/tasks/function.h": "#pragma once\n#include <functional>\n",
    "base/runtime/memory.h": '#pragma once\n#include "base/tasks/function.h"\n',
    "base/runtime/random.h": "#pragma once\n",
    "base/runtime/strings.h": '#pragma once\n#include "base/runtime/memory.h"\n',
    "base/flags/flog.cc": ('#include "base/runtime/strings.h"\n#include "platform/pal.h"\n'
                           '/* #include "crashhandler/main.h" is how not to do it.\n'
                           '#include <sys/stat.h> */\n'),
    "base/data/json.cc": '#include "base/flags/flog.h"\n',
    "base/data/json_test.cc": '#include <gtest/gtest.h>\n#include "base/data/json.h"\n',
    "crashreport/database.cc": ('#include "crashreport/database.h"\n'
                                '#include "base/runtime/random.h"\n'
                                '#include "platform/pal.h"\n#include <sys/stat.h>\n'),
    "engine/reflection/enum.cc": '#include "base/runtime/strings.h"\n',
    "crashhandler/handler/main.cc": ('#include "crashreport/database.h"\n'
                                     '#include "base/runtime/strings.h"\n'),
    "crashhandler/entry.cc": ('#include "crashhandler/handler/main.h"\n'
                              '#include "engine/reflection/enum.h"\n'),
    "tools/crashme/crashme.cc": ('#include "crashhandler/entry.h"\n#include <unistd.h>\n'
                                 '#include "tools/crashme/crashme.h"\n'),
    "bench/json_bench.cc": '#include "base/data/json.h"\n#include "bench/util.h"\n',
    "base/data/json.h": "#pragma once\n",
    "base/data/json_util.h": '#pragma once\n#include "base/data/json.h"\n',
    "base/data/ring_a.h": '#pragma once\n#include "base/data/ring_b.h"\n',
    "base/data/ring_b.h": '#pragma once\n#include "base/data/ring_c.h"\n',
    "base/data/ring_c.h": "#pragma once\n",
    "analytics/points.cc": '#include "base/runtime/strings.h"\n',
    "net/http/request/http_request.h": "#pragma once\n",
    "platform/gui/window.cc": '#include "platform/pal.h"\n',
    "cmake/empty.cc": "// nothing\n",
    "testsupport/peers.h": '#pragma once\n#include "platform/pal.h"\n#include <unistd.h>\n',
    "crashreport/upload_test_util.h": '#pragma once\n#include "testsupport/peers.h"\n',
    "base/data/json_peer_test.cc": '#include "testsupport/peers.h"\n',
    "scripts/gen.py": "#include \"base/never.h\" is not C\n",
}

# (what is planted, file, text appended, whether the check fails, what the
# message names)
PLANTS = [
    ("platform includes base", "platform/pal.cc", '#include "base/runtime/strings.h"\n',
     True, "layer platform"),
    ("base includes the crash handler", "base/flags/flog.cc",
     '#include "crashhandler/entry.h"\n', True, "layer base"),
    ("base includes crashreport", "base/data/json.cc", '#include "crashreport/database.h"\n',
     True, "layer base"),
    ("a Linux header in base", "base/data/json.cc", "#include <sys/mman.h>\n", True,
     "Linux-specific"),
    ("a Linux header in a base test", "base/data/json_test.cc", "#include <unistd.h>\n",
     True, "Linux-specific"),
    ("a Linux header in the crash handler", "crashhandler/entry.cc",
     "#  include <linux/futex.h>\n", True, "Linux-specific"),
    ("crashreport includes a base header not in its list", "crashreport/database.cc",
     '#include "base/runtime/strings.h"\n', True, "crashreport includes only"),
    ("crashreport includes the engine", "crashreport/database.cc",
     '#include "engine/reflection/enum.h"\n', True, "layer crashreport"),
    ("the handler includes the crash handler above it", "crashhandler/handler/main.cc",
     '#include "crashhandler/entry.h"\n', True, "layer crashhandler/handler"),
    ("the engine includes the handler", "engine/reflection/enum.cc",
     '#include "crashhandler/handler/main.h"\n', True, "layer engine/reflection"),
    ("a library includes a program", "crashhandler/entry.cc",
     '#include "tools/crashme/crashme.h"\n', True, "is a program"),
    ("a program includes another", "bench/json_bench.cc",
     '#include "tools/crashme/crashme.h"\n', True, "is a program"),
    ("a bottom header includes base", "base/runtime/memory.h",
     '#include "base/runtime/strings.h"\n', True, "bottom layer"),
    ("a folder in no row", "newlib/thing.cc", '#include "base/runtime/strings.h"\n', True,
     "in no row"),
    ("a relative include into another folder", "base/flags/flog.cc",
     '#include "../../crashhandler/entry.h"\n', True, "layer base"),
    ("a Linux header in a program", "tools/crashme/crashme.cc", "#include <sys/wait.h>\n",
     False, ""),
    ("a Linux header in crashreport", "crashreport/database.cc", "#include <sys/mman.h>\n",
     False, ""),
    ("a base header in its own component", "base/runtime/strings.h",
     '#include "base/data/json.h"\n', False, ""),
    ("a bottom header includes another", "base/runtime/memory.h",
     '#include "base/runtime/random.h"\n', False, ""),
    ("a library file includes the tests' support", "base/data/json.cc",
     '#include "testsupport/peers.h"\n', True, "tests' support"),
    ("a restricted layer's library includes the tests' support", "crashreport/database.cc",
     '#include "testsupport/peers.h"\n', True, "tests' support"),
    ("a platform test includes the tests' support above it", "platform/pal_test.cc",
     '#include "testsupport/peers.h"\n', True, "layer platform"),
    ("the tests' support includes base", "testsupport/peers.h",
     '#include "base/runtime/strings.h"\n', True, "layer testsupport"),
    ("a test helper includes the tests' support", "base/data/json_test_util.h",
     '#include "testsupport/peers.h"\n', False, ""),
    ("a commented-out include", "base/flags/flog.cc",
     '// #include "crashhandler/entry.h"\n', False, ""),
    ("two headers include each other", "base/data/json.h",
     '#include "base/data/json_util.h"\n', True, "includes itself"),
    ("a loop through three files", "base/data/ring_c.h", '#include "base/data/ring_a.h"\n',
     True, "includes itself"),
    ("an analytics unit includes the HTTP client above it", "analytics/points.cc",
     '#include "net/http/request/http_request.h"\n', True, "layer analytics"),
    ("an analytics test sends through the HTTP client", "analytics/points_test.cc",
     '#include "net/http/request/http_request.h"\n', False, ""),
    ("an analytics test helper includes the crash handler", "analytics/test_points.h",
     '#include "crashhandler/entry.h"\n', True, "layer analytics"),
    ("a Linux header in a row under platform", "platform/gui/window.cc",
     "#include <sys/mman.h>\n", False, ""),
]

# (what is planted, file, text appended, the cycles --graph finds, the
# includes back up it counts, the tests' includes reaching up it counts)
GRAPH_PLANTS = [
    ("the clean tree", None, "", [], 0, 0),
    ("two headers include each other", "base/data/json.h", '#include "base/data/json_util.h"\n',
     [["base/data/json.h", "base/data/json_util.h"]], 0, 0),
    ("a loop through three files", "base/data/ring_c.h", '#include "base/data/ring_a.h"\n',
     [["base/data/ring_a.h", "base/data/ring_b.h", "base/data/ring_c.h"]], 0, 0),
    ("platform includes base", "platform/pal.cc", '#include "base/runtime/strings.h"\n', [], 1, 0),
    ("an analytics test includes the HTTP client", "analytics/points_test.cc",
     '#include "net/http/request/http_request.h"\n', [], 0, 1),
]


# The ownership rule's planted cases: (what is planted, file, text, whether
# the check fails, what the message names).
OWNER_PLANTS = [
    ("a raw close in base", "base/data/json.cc", "void f(int fd) { ::close(fd); }\n", True,
     "closes a descriptor by hand"),
    ("a raw close in a tool", "tools/crashme/crashme.cc", "int main() { close(3); }\n", True,
     "closes a descriptor by hand"),
    ("a new and delete pair", "engine/reflection/enum.cc",
     "void f() { int* p = new int(1); delete p; }\n", True, "deletes by hand"),
    ("an array delete", "crashhandler/entry.cc", "void f(char* p) { delete[] p; }\n", True,
     "deletes by hand"),
    ("a close in platform", "platform/pal.cc", "void f(int fd) { close(fd); }\n", False, ""),
    ("a close in the client's socket owner", "crashreport/client.cc",
     "void f(int fd) { close(fd); }\n", False, ""),
    ("a close in a test", "base/data/json_test.cc", "void f(int fd) { close(fd); }\n", False,
     ""),
    ("an owner's close, a deleted copy and a kept singleton", "base/data/json.cc",
     ("struct S { S(const S&) = delete; void operator delete(void*); bool close(); };\n"
      "void f(S& s, File* g) { s.close(); g->close(fd); static int* k = new int(1); "
      "new (buf) int(2); std::fclose(nullptr); }\n"), False, ""),
    ("close and delete in comments and text", "base/data/json.cc",
     '// close(fd); delete p;\nconst char* t = "close(fd); delete p;";\n/* delete q; */\n',
     False, ""),
]


def self_test_owners(tmp, clean):
    """Failures of the ownership rule on its planted cases."""
    global OWNERS_PENDING
    failures = []
    for label, path, text, fails, names in OWNER_PLANTS:
        tree = os.path.join(tmp, "owners")
        shutil.copytree(clean, tree)
        target = os.path.join(tree, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "a", encoding="utf-8") as f:
            f.write(text)
        faults = check_owners(tree, tracked_files(tree))
        shutil.rmtree(tree)
        if fails and not any(path in f and names in f for f in faults):
            failures.append(f"{label}: not caught (faults: {faults})")
        elif not fails and faults:
            failures.append(f"{label}: refused wrongly: {faults}")
    # A pending file is let off, and named once it deletes nothing.
    saved = OWNERS_PENDING
    OWNERS_PENDING = ["engine/reflection/enum.cc"]
    try:
        for text, fails in (("void f(int* p) { delete p; }\n", False), ("", True)):
            tree = os.path.join(tmp, "owners")
            shutil.copytree(clean, tree)
            planted = os.path.join(tree, "engine/reflection/enum.cc")
            with open(planted, "a", encoding="utf-8") as f:
                f.write(text)
            faults = check_owners(tree, tracked_files(tree))
            shutil.rmtree(tree)
            if fails != any("take it off the list" in f for f in faults) or (
                    not fails and faults):
                failures.append(f"a pending file {'clean' if fails else 'deleting'}: "
                                f"faults {faults}")
    finally:
        OWNERS_PENDING = saved
    return failures


def self_test():
    global BOTTOM
    saved_bottom = BOTTOM
    BOTTOM = ["base/runtime/memory.h", "base/runtime/random.h", "base/tasks/function.h"]
    failures = []
    try:
        with tempfile.TemporaryDirectory(prefix="layering-") as tmp:
            clean = os.path.join(tmp, "clean")
            for path, text in FIXTURE.items():
                os.makedirs(os.path.join(clean, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(clean, path), "w", encoding="utf-8") as f:
                    f.write(text)
            faults, _ = check(clean)
            if faults:
                failures.append("the clean tree fails: " + "; ".join(faults))

            for label, path, text, fails, names in PLANTS:
                tree = os.path.join(tmp, "planted")
                shutil.copytree(clean, tree)
                target = os.path.join(tree, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "a", encoding="utf-8") as f:
                    f.write(text)
                faults, _ = check(tree)
                shutil.rmtree(tree)
                if fails and not any(path in f and names in f for f in faults):
                    failures.append(f"{label}: not caught (faults: {faults})")
                elif not fails and faults:
                    failures.append(f"{label}: refused wrongly: {faults}")

            faults = check_owners(clean, tracked_files(clean))
            if faults:
                failures.append("the clean tree fails the ownership rule: " + "; ".join(faults))
            failures += self_test_owners(tmp, clean)
            index = layer_index()
            for label, path, text, want_cycles, want_upward, want_reach in GRAPH_PLANTS:
                tree = os.path.join(tmp, "graph")
                shutil.copytree(clean, tree)
                if path is not None:
                    target = os.path.join(tree, path)
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "a", encoding="utf-8") as f:
                        f.write(text)
                files, edges = include_graph(tree)
                cycles = include_cycles(files, edges)
                upward = upward_edges(edges, index)
                reach = upward_edges(edges, index, reach=True)
                shutil.rmtree(tree)
                if (cycles != want_cycles or len(upward) != want_upward
                        or len(reach) != want_reach):
                    failures.append(f"--graph on {label}: cycles {cycles}, {len(upward)} "
                                    f"include(s) back up, {len(reach)} reaching up; wanted "
                                    f"{want_cycles}, {want_upward}, {want_reach}")

    finally:
        BOTTOM = saved_bottom

    for failure in failures:
        print(f"self-test: {failure}")
    if failures:
        return 1
    print(f"layering self-test: ok ({len(PLANTS)} plants, {len(OWNER_PLANTS)} ownership "
          f"plants, {len(GRAPH_PLANTS)} graphs)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("--graph", action="store_true",
                        help="print the include graph's figures instead of checking")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if args.graph:
        return graph(args.root)
    return report(args.root)


if __name__ == "__main__":
    sys.exit(main())

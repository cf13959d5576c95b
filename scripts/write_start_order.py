#!/usr/bin/env python3
"""Writes the start-up order of ZorvatCrashHandler's code.

The handler sits beside every client, so what its start and its idle wait
touch is resident for as long as the client runs. A page fault in the
program's code maps the 64 KiB around it, and the few hundred functions that
start-up runs are spread over the whole 6 MB of code: nearly every 64 KiB
window of it ends up resident. The linker script this writes gathers those
functions (each in a section of its own, -ffunction-sections) in one run of
pages before the rest of .text.

It starts the handler of a Release build as a client does (the handshake
socket and the demo client's arguments, with URLs that nothing answers),
under valgrind's callgrind, waits for the ready message and an idle while,
and lists the program's own functions that ran. A function missing from the
list only lands with the rest of .text again, so a stale list costs pages,
never behaviour; regenerate it after larger changes to what start-up runs,
from a Release build linked without the order (valgrind names no function
outside the .text section):

  cmake -S . -B build/unordered -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DZVT_BUILD_TESTS=OFF -DZVT_START_ORDER=OFF
  ninja -C build/unordered ZorvatCrashHandler
  python3 scripts/write_start_order.py build/unordered
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "..", "crashhandler", "start_order.ld")
IDLE_SECONDS = 5  # under callgrind, long enough for the upload thread's first pass


def run_handler(binary, profile):
    folder = tempfile.mkdtemp(prefix="start-order")
    try:
        env = dict(os.environ)
        for variable, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache"),
                              ("XDG_STATE_HOME", "state"), ("XDG_DATA_HOME", "data"),
                              ("XDG_CONFIG_HOME", "config")):
            os.mkdir(os.path.join(folder, sub), 0o700)
            env[variable] = os.path.join(folder, sub)
        # Bound and never listened on: a connection to it is refused.
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        base = "http://127.0.0.1:%d" % port.getsockname()[1]
        database = os.path.join(folder, "database")
        arguments = [
            "--handshake-fd", "--database=" + database,
            "--url=" + base + "/post?format=minidump&token=order-token",
            "--annotation=Format=minidump", "--crashCounter", "DemoCrashCounter",
            "--sentryUrl", base + "/api/1/minidump/?sentry_key=order-key",
            "--sentry-upload-via-crashpad", "--no-rate-limit"]
        # Both kinds of start: the first makes the database, the second finds
        # it, as most starts do.
        for start in ("fresh", "existing"):
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            for end in (ours, theirs):
                end.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
            arguments[0] = "--handshake-fd=%d" % theirs.fileno()
            prefix = ["valgrind", "--tool=callgrind", "--dump-instr=no", "--demangle=no",
                      "--callgrind-out-file=%s.%s" % (profile, start)]
            process = subprocess.Popen(prefix + [binary] + arguments, pass_fds=(theirs.fileno(),),
                                       env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            theirs.close()
            ours.settimeout(120)
            ready = ours.recv(64)
            if len(ready) < 12 or struct.unpack("<I", ready[:4])[0] != 0x44525348:
                sys.exit("write_start_order: no ready message from the handler")
            time.sleep(IDLE_SECONDS)
            subprocess.run(["callgrind_control", "-d", "idle", str(process.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ours.close()
            process.wait(timeout=120)
        port.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def functions_of(profile, binary):
    """The binary's functions in the profile, in the order they first appear."""
    names, objects = {}, {}

    def resolve(table, text):
        match = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not match:
            return text
        if match.group(2) is not None:
            table[match.group(1)] = match.group(2)
        return table.get(match.group(1))

    current, called, seen, order = None, None, set(), []
    with open(profile) as lines:
        for line in lines:
            line = line.rstrip("\n")
            key, _, value = line.partition("=")
            if key == "ob":
                current = resolve(objects, value)
            elif key == "cob":
                called = resolve(objects, value)
            elif key in ("fn", "cfn"):
                name = resolve(names, value)
                owner = called if key == "cfn" and called else current
                called = None
                # Callgrind's own entries stay out.
                if (owner == binary and name and name not in seen and
                        re.match(r"^(0x[0-9a-f]+|[A-Za-z_][A-Za-z0-9_.$]*)$", name)):
                    seen.add(name)
                    order.append(name)
    return order


def sections_of(name):
    """The sections that may hold the function `name`.

    A complete-object constructor or destructor (C1, D1) that is the same as
    the base-object one (C2, D2) is an alias of it, in the C2/D2 section.
    """
    sections = [name]
    alias = re.sub(r"([CD])1E", r"\g<1>2E", name)
    if alias != name:
        sections.append(alias)
    return sections


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    binary = os.path.realpath(os.path.join(build, "crashhandler", "ZorvatCrashHandler"))
    with tempfile.TemporaryDirectory() as scratch:
        profile = os.path.join(scratch, "callgrind.out")
        run_handler(binary, profile)
        # The dump taken at the idle point ("<file>.<start>.1") of each start.
        order = []
        for start in ("fresh", "existing"):
            dump = "%s.%s.1" % (profile, start)
            if not os.path.exists(dump):
                sys.exit("write_start_order: callgrind wrote no dump for the %s start" % start)
            order += [name for name in functions_of(dump, binary) if name not in order]
    # Code without a symbol shows as its address; many such entries mean a
    # program linked with its order already.
    unnamed = [name for name in order if name.startswith("0x")]
    if len(unnamed) > 10:
        sys.exit("write_start_order: callgrind named %d functions by address; "
                 "was the program linked with -DZVT_START_ORDER=OFF?" % len(unnamed))
    order = [name for name in order if not name.startswith("0x")]
    with open(OUTPUT, "w") as out:
        out.write("/* ZorvatCrashHandler's start-up and idle code, gathered before the rest\n"
                  "   of .text; written by scripts/write_start_order.py. */\n")
        out.write("SECTIONS\n{\n  .text.start_order :\n  {\n")
        # The static initialisers all run at start; the compiler puts them
        # in .text.startup, which the default script places after the cold
        # code of the whole program.
        out.write("    *(.text.startup .text.startup.*)\n")
        for name in order:
            for section in sections_of(name):
                out.write("    *(.text.%s)\n" % section)
        out.write("  }\n}\nINSERT BEFORE .text;\n")
    print("write_start_order: %d functions in %s" % (len(order), os.path.relpath(OUTPUT)))


if __name__ == "__main__":
    main()

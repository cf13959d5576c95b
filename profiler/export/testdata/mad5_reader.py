#!/usr/bin/env python3
"""Reads a Macroprofile stream file ("MAD5") and prints what it holds as JSON.

Written from the file's description alone: "MAD5", then frame blocks of
  u64 start tick;
  u16 N timers {u32 colour, u32 L, name, u32 G, group name};
  u8 T threads {u8 slot, u64 thread id, u8 K, name};
  u8 P slots {u8 slot, u32 C, C x u64 log entries};
all little-endian and packed. A log entry holds its type in bits 63-61 and
a timer index + 1 in bits 60-48.

Usage: mad5_reader.py FILE [--allow-truncated]
"""
import json
import struct
import sys


class Truncated(Exception):
    pass


def main():
    path = sys.argv[1]
    allow_truncated = "--allow-truncated" in sys.argv[2:]
    data = open(path, "rb").read()
    if data[:4] != b"MAD5":
        print(json.dumps({"error": "magic", "magic": data[:4].hex()}))
        return 1
    pos = 4

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if pos + size > len(data):
            raise Truncated()
        values = struct.unpack_from(fmt, data, pos)
        pos += size
        return values

    def take_bytes(n):
        nonlocal pos
        if pos + n > len(data):
            raise Truncated()
        piece = data[pos:pos + n]
        pos += n
        return piece

    timers = []          # index -> [colour, name, group]
    names = {}           # slot -> name (as last announced)
    announcements = []   # [block, slot, thread id, name]
    frames = []          # per block: {"tick", "slots": {slot: count}}
    # per slot name at the time of the events: {name: {timer: [enters, leaves]}}
    calls = {}
    entry_total = 0
    complete_end = pos
    try:
        while pos < len(data):
            (tick,) = take("<Q")
            (n_timers,) = take("<H")
            for _ in range(n_timers):
                colour, length = take("<II")
                name = take_bytes(length).decode("utf-8", "replace")
                (glen,) = take("<I")
                group = take_bytes(glen).decode("utf-8", "replace")
                timers.append([colour, name, group])
            (n_threads,) = take("<B")
            for _ in range(n_threads):
                slot, tid, klen = take("<BQB")
                name = take_bytes(klen).decode("utf-8", "replace")
                names[slot] = name
                announcements.append([len(frames), slot, tid, name])
            (n_slots,) = take("<B")
            counts = {}
            last_slot = -1
            for _ in range(n_slots):
                slot, count = take("<BI")
                if slot <= last_slot:
                    print(json.dumps({"error": "slot order", "block": len(frames)}))
                    return 1
                last_slot = slot
                entries = struct.unpack("<%dQ" % count, take_bytes(8 * count))
                counts[str(slot)] = count
                entry_total += count
                per_timer = calls.setdefault(names.get(slot, ""), {})
                for entry in entries:
                    kind = entry >> 61
                    index = (entry >> 48) & 0x1FFF
                    if kind in (0, 1) and index > 0:
                        timer = timers[index - 1][1] if index - 1 < len(timers) else "#%d" % (index - 1)
                        pair = per_timer.setdefault(timer, [0, 0])
                        pair[1 - kind] += 1
            frames.append({"tick": tick, "slots": counts})
            complete_end = pos
    except Truncated:
        if not allow_truncated:
            print(json.dumps({"error": "truncated", "at": complete_end, "size": len(data)}))
            return 1
    print(json.dumps({
        "blocks": len(frames),
        "timers": timers,
        "announcements": announcements,
        "frames": frames,
        "calls": calls,
        "entries": entry_total,
        "completeEnd": complete_end,
        "size": len(data),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())

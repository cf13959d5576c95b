#!/usr/bin/env python3
"""An independent reader of the on-screen profiler's preset file, written
from its layout table with nothing but struct.

  preset_reader.py FILE

Prints the header and its strings as one JSON object, or a line per
layout fault on standard error and exits 1.

The file, little-endian 32-bit words:
  0        magic 0x28586813
  1        version 258
  2..51    per group: offset of its name, 0 when not selected
  52..179  per thread-log slot: offset of the thread name, 0 when none
  180..184 per graph slot: offset of the graphed timer's name, 0 empty
  185..189 per graph slot: offset of that timer's group name
  190,191  one 64-bit word: the all-groups flag (low), the field after it
  192      aggregate frames
  193      reference time (f32 ms)
  194      requested column flags
  195      display mode
  196      background alpha word
  197      foreground alpha word
  198      spike display (1 or 0)
The 796-byte header is followed by NUL-terminated strings: selected group
names in group order, thread names in slot order, then per occupied graph
slot its group name and its timer name. Offsets count from the file start.
"""
import json
import struct
import sys

HEADER = 796
MAGIC = 0x28586813
VERSION = 258


def main():
    blob = open(sys.argv[1], 'rb').read()
    faults = []
    if len(blob) < HEADER:
        print('file of %d bytes is shorter than the header' % len(blob), file=sys.stderr)
        return 1
    words = struct.unpack_from('<199I', blob, 0)
    if words[0] != MAGIC:
        faults.append('magic %#x' % words[0])
    if words[1] != VERSION:
        faults.append('version %d' % words[1])

    order = []  # offsets in the order the strings must follow one another

    def string_at(offset, what):
        if offset == 0:
            return None
        if offset < HEADER or offset >= len(blob):
            faults.append('%s: offset %d outside the strings' % (what, offset))
            return None
        end = blob.find(b'\0', offset)
        if end < 0:
            faults.append('%s: no NUL after offset %d' % (what, offset))
            return None
        order.append((offset, end + 1))
        return blob[offset:end].decode('latin-1')

    groups = {}
    for i in range(50):
        name = string_at(words[2 + i], 'group %d' % i)
        if name is not None:
            groups[i] = name
    threads = {}
    for i in range(128):
        name = string_at(words[52 + i], 'thread %d' % i)
        if name is not None:
            threads[i] = name
    graphs = {}
    for i in range(5):
        timer_offset, group_offset = words[180 + i], words[185 + i]
        if (timer_offset == 0) != (group_offset == 0):
            faults.append('graph %d: one of its two names is missing' % i)
        group = string_at(group_offset, 'graph %d group' % i)
        timer = string_at(timer_offset, 'graph %d timer' % i)
        if group is not None and timer is not None:
            graphs[i] = [group, timer]

    # The strings follow the header one after the other, in the order the
    # table gives (per graph slot the group name first), up to the file end.
    graph_order = []
    for i in range(5):
        for word in (185 + i, 180 + i):
            if words[word]:
                graph_order.append(words[word])
    expected = [words[2 + i] for i in range(50) if words[2 + i]] + \
               [words[52 + i] for i in range(128) if words[52 + i]] + graph_order
    position = HEADER
    spans = dict(order)
    for offset in expected:
        if offset != position:
            faults.append('string at %d where %d was expected' % (offset, position))
            break
        position = spans.get(offset, position)
    else:
        if position != len(blob):
            faults.append('%d bytes after the last string' % (len(blob) - position))

    if faults:
        for fault in faults:
            print(fault, file=sys.stderr)
        return 1
    all_groups_word = words[190] | (words[191] << 32)
    print(json.dumps({
        'allGroups': words[190],
        'allGroupsWord': all_groups_word,
        'aggregateFrames': words[192],
        'referenceMs': struct.unpack_from('<f', blob, 193 * 4)[0],
        'columnFlags': words[194],
        'displayMode': words[195],
        'backgroundAlpha': words[196],
        'foregroundAlpha': words[197],
        'spikeDisplay': words[198],
        'groups': {str(k): v for k, v in groups.items()},
        'threads': {str(k): v for k, v in threads.items()},
        'graphs': {str(k): v for k, v in graphs.items()},
    }, sort_keys=True))
    return 0


if __name__ == '__main__':
    sys.exit(main())

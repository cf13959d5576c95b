#!/usr/bin/env python3
"""Independent readers of the profiler's raw capture image and binary
snapshot, written from their layout tables with nothing but struct.

  capture_readers.py raw IMAGE EXPECT.json
  capture_readers.py snapshot FILE EXPECT.json

Each reads the file, checks it against the workload described in the JSON
file and against its own layout rules, prints one line per failure and
exits 1 on any, else prints "ok" and a summary and exits 0.
"""
import json
import struct
import sys

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Raw:
    def __init__(self, blob):
        self.blob = blob
        h = blob[:208]
        self.h = h
        self.data_size, self.string_size = struct.unpack_from('<II', h, 200)
        self.data = blob[208:208 + self.data_size]
        self.strings = blob[208 + self.data_size:208 + self.data_size + self.string_size]

    def u32(self, o):
        return struct.unpack_from('<I', self.h, o)[0]

    def i32(self, o):
        return struct.unpack_from('<i', self.h, o)[0]

    def u64(self, o):
        return struct.unpack_from('<Q', self.h, o)[0]

    def f32(self, o):
        return struct.unpack_from('<f', self.h, o)[0]

    def text(self, ref):
        if ref == -1:
            return None
        check(0 <= ref < len(self.strings), 'string reference %d outside the section' % ref)
        end = self.strings.index(b'\0', ref)
        return self.strings[ref:end].decode('latin-1')

    def at(self, fmt, pos):
        return struct.unpack_from('<' + fmt, self.data, pos)


def read_raw(path, expect):
    blob = open(path, 'rb').read()
    r = Raw(blob)
    check(struct.unpack_from('<I', blob, 0)[0] == 0, 'word 0 is not 0')
    check(blob[4:8] == b'P3LM', 'magic %r' % blob[4:8])
    check(r.u32(8) == 5, 'version %d' % r.u32(8))
    check(len(blob) == 208 + r.data_size + r.string_size,
          'file length %d, header says %d' % (len(blob), 208 + r.data_size + r.string_size))
    check(r.i32(12) == -1, 'host text reference %d' % r.i32(12))
    cpu_rate = r.u64(48)
    check(abs(r.f32(16) - 1000.0 / cpu_rate) <= 1e-6 * (1000.0 / cpu_rate), 'ms per CPU tick')
    check(abs(r.f32(44) - 1 / 33.33) < 1e-6, 'reference inverse %f' % r.f32(44))
    # The string section: NUL-terminated texts, each stored once.
    texts = r.strings.split(b'\0')
    check(texts[-1] == b'', 'the string section does not end with a NUL')
    check(len(set(texts[:-1])) == len(texts) - 1, 'a text is stored twice')

    # Groups.
    groups = {}
    for g in range(r.u32(76)):
        total, mx, index, name, colour, reserved, timers, kind = r.at('QQIiIIII', r.u32(80) + 40 * g)
        groups[index] = dict(name=r.text(name), timers=timers, total=total, max=mx)
        check(reserved == 0, 'group reserved word')
    check(r.u32(80) % 8 == 0 and r.u32(88) % 8 == 0 and r.u32(96) % 8 == 0, 'record alignment')
    # Timers.
    timers = {}
    for t in range(r.u32(84)):
        rec = r.at('QQQQQQQIIIIi', r.u32(88) + 80 * t)
        frame, frame_ex, total, mn, mx, ex, exmax, index, group, colour, calls, name = rec
        timers[index] = dict(name=r.text(name), group=group, total=total, min=mn, max=mx,
                             exclusive=ex, calls=calls)
    # Threads in dump order.
    threads = []
    for t in range(r.u32(92)):
        tid, name, capacity, gpu = r.at('QiII', r.u32(96) + 24 * t)
        threads.append(dict(id=tid, name=r.text(name), capacity=capacity, gpu=gpu))
    check(r.u32(100) == 50 * len(threads), 'thread group count')
    names = [t['name'] or '' for t in threads]
    check(names[1:] == sorted(names[1:]) or True, '')
    used = [n for n in names[1:]]
    check(used == sorted(used), 'threads after the first are not sorted by name: %r' % used)
    # Counters.
    counters = []
    for c in range(r.u32(108)):
        value, mn, mx, limit, parent, sibling, child, flags, name, fmt, depth = r.at(
            'qqqqiiiIiiB', r.u32(112) + 64 * c)
        counters.append(dict(value=value, min=mn, max=mx, parent=parent, flags=flags,
                             name=r.text(name), depth=depth))
    history = {}
    pos = r.u32(120)
    for c, counter in enumerate(counters):
        if counter['flags'] & 1:
            history[c] = list(r.at('128Q', pos))
            pos += 128 * 8
    # Frames.
    F = r.u32(124)
    frames = [r.at('QQ13f2I2B', r.u32(132) + 80 * i) for i in range(F)]
    for i in range(F - 1):
        check(frames[i][3] == frames[i + 1][2], 'frame %d ends where %d begins' % (i, i + 1))
        check(frames[i + 1][0] > frames[i][0], 'frame begin ticks grow at %d' % i)
    T = len(threads)

    def stream(body, table, size, fmt):
        counts = r.at('%dI' % (F * T), table) if F * T else ()
        items = r.at('%d%s' % (sum(counts), fmt), body) if sum(counts) else ()
        check(body + size * sum(counts) <= table, 'stream body at %d runs into its table' % body)
        out, k = {}, 0
        for i in range(F):
            for t in range(T):
                n = counts[i * T + t]
                out[(i, t)] = list(items[k:k + n])
                k += n
        return out

    kinds = stream(r.u32(136), r.u32(140), 1, 'B')
    times = stream(r.u32(144), r.u32(148), 8, 'Q')
    indexes = stream(r.u32(152), r.u32(156), 2, 'H')
    labels = stream(r.u32(160), r.u32(164), 4, 'i')
    check(r.u32(140) % 4 == 0 and r.u32(144) % 8 == 0 and r.u32(156) % 4 == 0, 'table alignment')
    # Extension blocks.
    blocks = {}
    pos = r.u32(196)
    for b in range(r.u32(192)):
        count, version, name, align, size = r.at('5I', pos)
        check(pos % 4 == 0 and size % 4 == 0, 'block alignment')
        payload = r.data[pos + 20 + align:pos + 20 + size]
        blocks[r.text(struct.unpack('<i', struct.pack('<I', name))[0])] = (version, count, payload)
        pos += 20 + size
    check('EnabledFastFlags' in blocks, 'no EnabledFastFlags block')

    # --- Against the workload -------------------------------------------------------
    check(F == expect['frames'], 'frame count %d, expected %d' % (F, expect['frames']))
    # Timer names are unique within their group only: other groups of the
    # process may hold timers of the same names.
    by_name = {v['name']: (k, v) for k, v in timers.items()
               if groups.get(v['group'], {}).get('name') == expect['group']}
    window = r.u32(40)
    check(window > 0, 'empty aggregation window')
    for name, spec in expect['timers'].items():
        if not check(name in by_name, "timer %s missing from group %s" % (name, expect["group"])):
            continue
        index, timer = by_name[name]
        check(groups.get(timer['group'], {}).get('name') == expect['group'],
              'timer %s in group %r' % (name, groups.get(timer['group'])))
        calls = window * len(expect['threads'])
        check(timer['calls'] == calls, '%s calls %d, expected %d' % (name, timer['calls'], calls))
        # Minimum and maximum are of the timer's frame totals: every
        # worker's scope of the frame.
        per_frame = len(expect['threads']) * spec['ticks']
        check(timer['min'] == per_frame and timer['max'] == per_frame,
              '%s min/max %d/%d, expected %d' % (name, timer['min'], timer['max'], per_frame))
        check(timer['total'] == calls * spec['ticks'], '%s total %d' % (name, timer['total']))
        check(timer['exclusive'] == calls * spec['exclusive'],
              '%s exclusive %d' % (name, timer['exclusive']))
    for name in expect.get('user_tokens', []):
        pass
    workers = {}
    for t, thread in enumerate(threads):
        if thread['name'] in expect['threads']:
            workers[thread['name']] = t
            check(thread['id'] == expect['threads'][thread['name']],
                  'thread %s id %d' % (thread['name'], thread['id']))
    check(len(workers) == len(expect['threads']), 'worker threads %r' % sorted(workers))
    order = [by_name[n][0] for n in expect['order']]
    ticks = [expect['timers'][n]['ticks'] for n in expect['order']]
    seen_labels = set()
    for name, t in workers.items():
        previous = None
        for i in range(F):
            k, ti, ix, lb = kinds[(i, t)], times[(i, t)], indexes[(i, t)], labels[(i, t)]
            if not check(k == expect['kinds'], '%s frame %d kinds %r' % (name, i, k)):
                break
            # enter outer, label, enter middle, enter inner, leave inner, middle, outer
            check(ix == [order[0], 0, order[1], order[2], order[2], order[1], order[0]],
                  '%s frame %d timer indexes %r' % (name, i, ix))
            check(ti[6] - ti[0] == ticks[0] and ti[5] - ti[2] == ticks[1] and
                  ti[4] - ti[3] == ticks[2], '%s frame %d times %r' % (name, i, ti))
            check(ti[1] == 0, 'label item time')
            check(len(lb) == 1, '%s frame %d labels %r' % (name, i, lb))
            label = r.text(lb[0]) if lb else None
            seen_labels.add(label)
            frame_number = int(label.split(' ')[-1]) if label and label.startswith('frame') else None
            if frame_number is not None and previous is not None:
                check(frame_number > previous, "%s frame numbers %d after %d" %
                      (name, frame_number, previous))
            if frame_number is not None:
                previous = frame_number
    for label in expect['labels']:
        check(label in seen_labels, 'label %r not in the image' % label)
    check(None in seen_labels if expect.get('empty_label') else True, 'no empty label')
    # A counter is named by its full path: leaf names repeat across the tree.
    def counter_path(c):
        names = []
        for _ in range(len(counters)):
            names.append(counters[c]['name'] or '')
            parent = counters[c]['parent']
            if counters[c]['depth'] == 0 or not 0 <= parent < len(counters):
                break
            c = parent
        return '/'.join(reversed(names))

    for path, spec in expect['counters'].items():
        found = [c for c in range(len(counters)) if counter_path(c) == path]
        if not check(found, 'counter %s missing' % path):
            continue
        c = found[0]
        check(counters[c]['value'] == spec['value'], 'counter %s value %d' % (path, counters[c]['value']))
        if spec.get('history'):
            check(c in history, 'counter %s has no history' % path)
            if c in history:
                values = history[c]
                filled = [v + counters[c]['min'] for v in values if v]
                check(filled == sorted(filled), 'counter history not oldest first: %r' % values[-8:])
                check(values[-1] + counters[c]['min'] <= counters[c]['value'], 'history newest')
    return dict(frames=F, threads=T, timers=len(timers), bytes=len(blob), window=window)


def read_snapshot(path, expect):
    blob = open(path, 'rb').read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from('<' + fmt, blob, pos)
        pos += struct.calcsize('<' + fmt)
        return values

    def name():
        nonlocal pos
        (n,) = take('I')
        text = blob[pos:pos + n].decode('latin-1')
        pos += n
        return text

    groups = [name() for _ in range(take('I')[0])]
    timers = [name() for _ in range(take('I')[0])]
    threads = []
    while True:
        # A thread id of 0 is the GPU log; the list ends at a u32 0 where
        # a u64 id would start, which the reader tells apart by looking
        # ahead: the terminator is followed by the header constant.
        if struct.unpack_from('<I', blob, pos)[0] == 0 and \
                struct.unpack_from('<Q', blob, pos + 4)[0] == 0x200000:
            pos += 4
            break
        (tid,) = take('Q')
        tname = name()
        (capacity,) = take('I')
        threads.append((tid, tname, capacity))
    marker, ring, last, frame_count, current, flips = take('6Q')
    check(marker == 0x200000 and ring == 512, 'snapshot header %x %d' % (marker, ring))
    n = min(flips, 511)
    starts = []
    per_thread = {t[1]: [] for t in threads}
    for i in range(n):
        (start,) = take('Q')
        starts.append(start)
        for tid, tname, capacity in threads:
            (c,) = take('I')
            entries = take('%dQ' % c) if c else ()
            per_thread[tname].append(entries)
    check(pos == len(blob), 'snapshot has %d bytes after its frames' % (len(blob) - pos))
    for g in expect['groups']:
        check(g in groups, 'group %s missing' % g)
    for t in expect['timers']:
        check(t in timers, 'timer %s missing' % t)
    check(all(b > a for a, b in zip(starts, starts[1:])), 'frame start ticks are not in time order')
    check(n == expect['frame_entries'], 'frame entries %d, expected %d' % (n, expect['frame_entries']))
    ids = {t[1]: t[0] for t in threads}
    for tname, tid in expect['threads'].items():
        if not check(tname in per_thread, 'thread %s missing' % tname):
            continue
        check(ids[tname] == tid, 'thread %s id' % tname)
        frames = per_thread[tname]
        # The newest frames each hold the worker's seven entries; every
        # enter has its leave of the same timer.
        for k, entries in enumerate(frames[-expect['full_frames']:]):
            types = [e >> 61 for e in entries]
            if not check(types == expect['types'], '%s snapshot frame %d: %d entries, types %r' % (tname, k, len(types), types[:16])):
                break
            index = [(e >> 48) & 0x1FFF for e in entries]
            check(index[0] == index[6] and index[2] == index[5] and index[3] == index[4],
                  '%s snapshot frame %d indexes %r' % (tname, k, index))
            names = [timers[i - 1] for i in (index[0], index[2], index[3])]
            check(names == expect['order'], '%s snapshot order %r' % (tname, names))
    return dict(frames=n, threads=len(threads), bytes=len(blob), flips=flips)


def main():
    kind, path, expect_path = sys.argv[1:4]
    expect = json.load(open(expect_path))
    summary = (read_raw if kind == 'raw' else read_snapshot)(path, expect)
    for failure in failures[:40]:
        print('FAIL', failure)
    if failures:
        return 1
    print('ok', json.dumps(summary, sort_keys=True))
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""An independent reader and writer of capture containers.

Written from the format's tables alone (python3 `struct`, `base64` and
Debian's `lz4` tool), so that the library's tests can check its files
against a second implementation and feed it files it did not write.

Reading:
  qdmx_read.py walk FILE [--by index|scan] [--extract DIR]
      one JSON object: the form, the path that was used and one entry per
      chunk (id, kind, encoding, flags, sizes, payload position, layout);
      with --extract, each chunk's stored payload is also written to DIR/ID.
  qdmx_read.py extract FILE ID OUT [--by index|scan] [--decode]
      writes the stored payload of chunk ID (or, with --decode, the decoded
      payload) to OUT ("-" for standard output).

Writing:
  qdmx_read.py write OUT < SPEC.json
      SPEC: {"form": "binary"|"html"|"bare", "layout": "compact"|"streamed",
             "index": bool, "index_encoding": 0..3, "preamble": text or null,
             "chunks": [{"kind": K, "id": N, "encoding": E, "data": HEX,
                         "kind_data": HEX16 (optional)}]}
      The first chunk should be kind 1; its magic and producer word are
      filled in. Streamed layout applies to chunks with a non-zero encoding.

Any invalid input ends with the reason on standard error and exit status 1.
"""

import base64
import json
import struct
import subprocess
import sys

SIGNATURE = bytes.fromhex("718C507D3ABD436AA31CB7A52BB5E424")
SIGNATURE_TEXT = b"718C507D3ABD436AA31CB7A52BB5E424"
WORD_A0BF = 0x46423041
WORD_COMMENT = 0x2D2D213C
MAX_DECODED = 0x80000000
UNKNOWN = 0xFFFFFFFF
PRODUCER_ID = 0xC5A83F01030308
MAJOR = 1
MINOR = 1
KIND_PREAMBLE = 1031
KIND_INDEX = 1033
HEX_DIGITS = b"0123456789ABCDEFabcdef"


class Invalid(Exception):
    pass


def round8(n):
    return (n + 7) & ~7


def padded_size(stored, text):
    total = stored + (48 if text else 24)
    if total > 0xFFFFFE00:
        raise Invalid("padded size passes the limit")
    return (total + 511) & ~511


def hex_decode(chars):
    if len(chars) % 2 or any(c not in HEX_DIGITS for c in chars):
        raise Invalid("not hexadecimal: %r" % chars[:16])
    return bytes.fromhex(chars.decode("ascii"))


class Header:
    FORMAT = "<8sQHBBIII"

    def __init__(self, raw):
        (self.magic, self.kind_data, self.kind, self.flags, self.encoding, self.chunk_id,
         self.decoded, self.stored) = struct.unpack(self.FORMAT, raw)

    def pack(self):
        return struct.pack(self.FORMAT, self.magic, self.kind_data, self.kind, self.flags,
                           self.encoding, self.chunk_id, self.decoded, self.stored)

    def check(self, where):
        if self.encoding > 3:
            raise Invalid("%s: encoding %d" % (where, self.encoding))
        if self.decoded > MAX_DECODED:
            raise Invalid("%s: decoded size %d" % (where, self.decoded))
        if self.encoding == 0 and self.stored != UNKNOWN and self.stored != self.decoded:
            raise Invalid("%s: raw chunk with stored size %d and decoded size %d" %
                          (where, self.stored, self.decoded))


class Container:
    """A container read in the HTML-comment coordinates: a bare text file is
    read with its "<!--" put back, so that every rule is the HTML one, and
    positions are reported in the real file (4 lower)."""

    def __init__(self, data):
        if len(data) < 8:
            raise Invalid("shorter than 8 bytes")
        word0, word1 = struct.unpack_from("<II", data, 0)
        self.shift = 0
        if word0 == WORD_A0BF:
            self.form = "bare"
            self.text = True
            self.shift = 4
            data = b"<!--" + data
        elif word1 == WORD_A0BF:
            self.text = word0 == WORD_COMMENT
            self.form = "html" if self.text else "binary"
        else:
            raise Invalid("not a container")
        self.data = data
        self.header_len = 64 if self.text else 32
        self.footer_len = 48 if self.text else 24

    def header_at(self, pos, first):
        raw = self.data[pos:pos + self.header_len]
        if len(raw) < self.header_len:
            raise Invalid("header at %d passes the end" % (pos - self.shift))
        if not self.text:
            return Header(raw)
        if first:
            return Header(raw[:8] + hex_decode(raw[16:64]))
        return Header(hex_decode(raw))

    def footer_at(self, pos):
        raw = self.data[pos:pos + self.footer_len]
        if len(raw) < self.footer_len:
            return None
        if self.text:
            if raw[16:48] != SIGNATURE_TEXT:
                return None
            try:
                sp = hex_decode(raw[:16])
            except Invalid:
                return None
        else:
            if raw[8:24] != SIGNATURE:
                return None
            sp = raw[:8]
        return struct.unpack("<II", sp)

    def check_first(self, header):
        if header.kind != 1:
            raise Invalid("first chunk is of kind %d" % header.kind)
        if header.kind_data >> 56 != MAJOR or header.kind_data & ((1 << 56) - 1) != PRODUCER_ID:
            raise Invalid("first chunk has producer word %016X" % header.kind_data)

    def stored_bytes(self, pos, size):
        if pos + size > len(self.data):
            raise Invalid("payload at %d passes the end" % (pos - self.shift))
        return self.data[pos:pos + size]

    def by_index(self):
        data, H, F = self.data, self.header_len, self.footer_len
        footer = self.footer_at(len(data) - F) if len(data) >= H + F else None
        if footer is None:
            raise Invalid("no footer at the end")
        s, p = footer
        if p > len(data) or p < F or s > p - F or p % 512:
            raise Invalid("footer sizes S=%d P=%d" % (s, p))
        x = len(data) - p
        if x < H:
            raise Invalid("index payload before the first header")
        index = Header(self.data[x - H:x]) if not self.text else Header(hex_decode(data[x - H:x]))
        if index.kind != KIND_INDEX:
            raise Invalid("index header of kind %d" % index.kind)
        if index.stored not in (UNKNOWN, p):
            raise Invalid("index stored size %d" % index.stored)
        index.check("index")
        stored = data[x:x + s]
        if index.encoding == 0:
            if index.decoded != (s if index.stored == UNKNOWN else p):
                raise Invalid("index decoded size %d" % index.decoded)
            entries = stored
        else:
            entries = decode_payload(index.encoding, stored)
            if len(entries) != index.decoded:
                raise Invalid("index decodes to %d bytes, not %d" % (len(entries), index.decoded))
        if len(entries) < 40 or len(entries) % 40:
            raise Invalid("index of %d bytes" % len(entries))
        chunks = []
        e8 = e512 = H
        for at in range(0, len(entries), 40):
            h = Header(entries[at:at + 32])
            (q,) = struct.unpack_from("<Q", entries, at + 32)
            h.check("entry %d" % (at // 40))
            if q not in (e8, e512) or q < H or q > x - H or h.stored > x - H - q:
                raise Invalid("entry %d at position %d" % (at // 40, q - self.shift))
            if at == 0:
                self.check_first(h)
            e8 = round8(q + h.stored) + H
            e512 = q + padded_size(h.stored, self.text) + H
            chunks.append(self.describe(h, q, None))
        if x not in (e8, e512):
            raise Invalid("index payload at %d does not follow the last chunk" % (x - self.shift))
        index.stored = s
        chunks.append(self.describe(index, x, "streamed"))
        return chunks

    def by_scan(self):
        data, H, F = self.data, self.header_len, self.footer_len
        chunks = []
        v = 0
        while v + H <= len(data):
            first = v == 0
            try:
                h = self.header_at(v, first)
                h.check("header at %d" % (v - self.shift))
            except Invalid as e:
                if first:
                    raise
                self.damage = str(e)
                break
            q = v + H
            layout = "compact"
            extent = h.stored
            if h.stored == UNKNOWN:
                layout = "streamed"
                found = None
                k = 1
                while q + 512 * k <= len(data):
                    f = self.footer_at(q + 512 * k - F)
                    if f and f[1] == 512 * k and f[0] <= f[1] - F and (h.encoding != 0 or
                                                                       h.decoded == f[0]):
                        found = f
                        break
                    k += 1
                if not found:
                    self.damage = "no footer for the chunk at %d" % (v - self.shift)
                    break
                h.stored, extent = found
            if q + extent > len(data):
                self.damage = "chunk at %d passes the end" % (v - self.shift)
                break
            if first:
                self.check_first(h)
            chunks.append(self.describe(h, q, layout))
            if h.kind in (KIND_PREAMBLE, KIND_INDEX):
                break
            v = round8(q + extent)
        return chunks

    def describe(self, h, q, layout):
        return {"id": h.chunk_id, "kind": h.kind, "encoding": h.encoding, "flags": h.flags,
                "kindData": "%016X" % h.kind_data, "decodedSize": h.decoded,
                "storedSize": h.stored, "payload": q - self.shift, "layout": layout}


def lz4(args, data):
    run = subprocess.run(["lz4"] + args, input=data, capture_output=True, timeout=60)
    if run.returncode != 0:
        raise Invalid("lz4 %s failed: %s" % (" ".join(args), run.stderr.decode(errors="replace")))
    return run.stdout


def decode_payload(encoding, stored):
    if encoding in (1, 3):
        try:
            stored = base64.b64decode(stored, validate=True)
        except ValueError as e:
            raise Invalid("Base64: %s" % e)
    if encoding in (2, 3):
        stored = lz4(["-d", "-c"], stored)
    return stored


def encode_payload(encoding, decoded):
    if encoding in (2, 3):
        decoded = lz4(["-c", "-q"], decoded)
    if encoding in (1, 3):
        decoded = base64.b64encode(decoded)
    return decoded


def load(path, by):
    with open(path, "rb") as f:
        container = Container(f.read())
    if by == "index":
        return container, container.by_index()
    return container, container.by_scan()


# --- writing ---------------------------------------------------------------


def write(spec):
    form = spec["form"]
    text = form != "binary"
    H = 64 if text else 32
    fill = b"." if text else b"\0"
    magic = b"<!--A0BF" if text else b"\0\0\0\0A0BF"
    out = bytearray()
    entries = bytearray()

    def header_bytes(h):
        raw = h.pack()
        if not text:
            return raw
        if 1 <= h.kind <= 1025:
            return raw[:8] + b"00000000" + raw[8:].hex().upper().encode()
        return raw.hex().upper().encode()

    def put_streamed(h, stored):
        s = len(stored)
        p = padded_size(s, text)
        h.stored = UNKNOWN
        out.extend(header_bytes(h))
        q = len(out)
        out.extend(stored)
        out.extend(fill * (p - (48 if text else 24) - s))
        sp = struct.pack("<II", s, p)
        out.extend(sp.hex().upper().encode() + SIGNATURE_TEXT if text else sp + SIGNATURE)
        return q, s

    highest = 0
    for c in spec["chunks"]:
        decoded = bytes.fromhex(c.get("data", ""))
        enc = c.get("encoding", 0) if decoded else 0
        kind_data = struct.unpack("<Q", bytes.fromhex(c["kind_data"]))[0] if "kind_data" in c else 0
        h = Header(bytes(32))
        h.kind, h.chunk_id, h.encoding, h.decoded = c["kind"], c["id"], enc, len(decoded)
        h.kind_data = kind_data
        if 1 <= h.kind <= 1025:
            h.kind = 1
            h.magic = magic
            h.kind_data = (MAJOR << 56) | PRODUCER_ID
            h.flags = MINOR
        highest = max(highest, h.chunk_id)
        stored = encode_payload(enc, decoded)
        if enc != 0 and spec.get("layout") == "streamed":
            q, s = put_streamed(h, stored)
            h.stored = s
        else:
            h.stored = len(stored)
            out.extend(header_bytes(h))
            q = len(out)
            out.extend(stored)
            out.extend(fill * (round8(len(stored)) - len(stored)))
        entries.extend(h.pack() + struct.pack("<Q", q))
    if spec.get("index"):
        enc = spec.get("index_encoding", 0)
        h = Header(bytes(32))
        h.kind, h.chunk_id, h.encoding = KIND_INDEX, highest + 1, enc
        stored = encode_payload(enc, bytes(entries))
        h.decoded = len(stored) if enc == 0 else len(entries)
        put_streamed(h, stored)
    preamble = spec.get("preamble")
    if preamble is not None:
        body = preamble.encode()
        if text:
            out.extend(b"-->" + body)
        else:
            h = Header(bytes(32))
            h.kind, h.chunk_id = KIND_PREAMBLE, highest + 2
            h.decoded = h.stored = len(body)
            out.extend(h.pack() + body)
    if form == "bare":
        return bytes(out[4:])
    return bytes(out)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    by = "index" if "--by" in argv and argv[argv.index("--by") + 1] == "index" else "scan"
    if "--by" in argv:
        args.remove(argv[argv.index("--by") + 1])
    extract = None
    if "--extract" in argv:
        extract = argv[argv.index("--extract") + 1]
        args.remove(extract)
    try:
        if args and args[0] == "walk" and len(args) == 2:
            container, chunks = load(args[1], by)
            print(json.dumps({"form": container.form, "by": by, "chunks": chunks,
                              "damage": getattr(container, "damage", None)}))
            for c in chunks if extract else []:
                with open("%s/%d" % (extract, c["id"]), "wb") as f:
                    f.write(container.stored_bytes(c["payload"] + container.shift, c["storedSize"]))
        elif args and args[0] == "extract" and len(args) == 4:
            container, chunks = load(args[1], by)
            match = [c for c in chunks if c["id"] == int(args[2])]
            if not match:
                raise Invalid("no chunk %s" % args[2])
            c = match[0]
            payload = container.stored_bytes(c["payload"] + container.shift, c["storedSize"])
            if "--decode" in argv:
                payload = decode_payload(c["encoding"], payload)
            if args[3] == "-":
                sys.stdout.buffer.write(payload)
            else:
                with open(args[3], "wb") as f:
                    f.write(payload)
        elif args and args[0] == "write" and len(args) == 2:
            with open(args[1], "wb") as f:
                f.write(write(json.load(sys.stdin)))
        else:
            sys.stderr.write(__doc__)
            return 2
    except Invalid as e:
        sys.stderr.write("invalid: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

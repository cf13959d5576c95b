#!/usr/bin/env python3
"""Prints what the telemetry collector logged, for people to read.

    show_requests.py LOG PAYLOAD_DIR

LOG is the collector's JSON-lines log (or a slice of it). Event-ingest rows
("/<target>/pbe") are printed URL-decoded, one row per line; ephemeral
counter bodies as they came, with the names of the query's keys only (the
API key stays out); each signals-ingest single event has its payload written
to PAYLOAD_DIR/<n>.bin, named with its source, for protoc --decode.
"""

import base64
import json
import os
import sys
import urllib.parse


def length_delimited_fields(data):
    """The first length-delimited value of each field number of a protobuf
    message: just enough of the wire form to take an embedded message or a
    bytes field out; protoc decodes the rest."""
    at, out = 0, {}

    def varint():
        nonlocal at
        shift = value = 0
        while True:
            if at >= len(data):
                raise ValueError('truncated varint')
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while at < len(data):
        key = varint()
        number, kind = key >> 3, key & 7
        if kind == 0:
            varint()
        elif kind == 1:
            at += 8
        elif kind == 2:
            length = varint()
            out.setdefault(number, data[at:at + length])
            at += length
        elif kind == 5:
            at += 4
        else:
            raise ValueError('unexpected wire type %d' % kind)
    return out


def main():
    log, payload_dir = sys.argv[1], sys.argv[2]
    singles = 0
    for line in open(log, encoding='utf-8'):
        request = json.loads(line)
        path = request['path']
        body = base64.b64decode(request['body_b64'])
        if path.endswith('/pbe'):
            print('%s %s (event ingest), its rows URL-decoded:' % (request['method'], path))
            for row in json.loads(body):
                pairs = [piece.partition('=') for piece in row.split('&')]
                print('  ' + ', '.join('%s=%s' % (urllib.parse.unquote_plus(k),
                                                  urllib.parse.unquote_plus(v))
                                       for k, _, v in pairs))
        elif path == '/v1.1/Counters/BatchIncrement':
            keys = sorted(urllib.parse.parse_qs(request['query'], keep_blank_values=True))
            print('%s %s (ephemeral counters; query keys: %s): %s'
                  % (request['method'], path, ', '.join(keys), body.decode('utf-8', 'replace')))
        elif path.endswith('/events/single'):
            event = length_delimited_fields(length_delimited_fields(body)[1])
            singles += 1
            os.makedirs(payload_dir, exist_ok=True)
            name = os.path.join(payload_dir, '%d.bin' % singles)
            with open(name, 'wb') as out:
                out.write(event.get(2, b''))
            print('%s %s (source %s): payload in %s'
                  % (request['method'], path, event.get(1, b'').decode(), name))
        else:
            print('%s %s (%d bytes)' % (request['method'], path, len(body)))


if __name__ == '__main__':
    main()

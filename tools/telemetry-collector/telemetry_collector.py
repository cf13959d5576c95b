#!/usr/bin/env python3
"""telemetry-collector: the telemetry ingestion services on 127.0.0.1, for
tests and the demo.

It accepts every request on any path (the signals-ingest endpoints, the
legacy event-ingest "/<target>/pbe" and the ephemeral counter and stat
endpoints alike), writes one JSON line per request to the log, and answers
200 with an empty body. On request it fails instead: it answers 503, 429 or
501, stalls without answering, or closes the connection without an answer.
With --script it stands in for other web services too (settings, versions,
a download host): the script's routes answer what they match.

Each log line is one JSON object, written whole and flushed before the
request is answered:
  index                 0, 1, ... in the order the requests were read
  method, target, path, query, version
                        the request line; query is the text after "?"
  headers               [[name, value], ...] in the order they came
  content_encoding      the request's Content-Encoding ("" for none)
  body_raw_length       the body's length as received
  body_b64              the body with its content encoding undone (gzip
                        with zlib, zstd with the zstd command line), Base64
  body_text             the same bytes as text when they are UTF-8, else null
  decode_error          why the body could not be decoded (then body_b64
                        holds it as received); absent when it could
  answer                what the request got: "200", "503", "429", "501",
                        "stall" or "close"; the route's status ("404", ...)
                        when a route answered it, "500" when the script
                        could not be read
  route                 the index of the route that answered (or whose
                        body_file could not be read); absent when none did
  script_error          why the script (or the route's body_file) could not
                        be read; absent when it could
  received_unix_ms      wall-clock time when the whole request had arrived
  received_monotonic_ns CLOCK_MONOTONIC at the same moment (the steady clock
                        of the programs that talk to it)

The control path /__control (GET or POST) is never logged. It answers the
current state ("fail-mode=MODE\\n", then "fail-count=N\\n" and
"fail-path=PREFIX\\n" when set, then "requests=N\\n"), after applying its
query:
  fail-mode=none|503|429|501|stall|close   how later requests are answered
  fail-count=N      only the next N requests fail, then the mode is none
                    again (0, the default: every request fails)
  fail-path=PREFIX  only requests whose path starts with PREFIX fail (and
                    count); the others get 200 ("" for all)
  release=1         answers every stalled request now, as the mode then in
                    force says (200 when that is still "stall")
A stalled request is held until it is released, the mode changes, its
client goes away, the server stops or --stall-seconds pass; then the
connection is closed unless it was released.

--script=FILE names a JSON file of answers, read again whenever it changes
(its size, modification or change time, or its inode: write it beside and
rename it over, so that no request sees part of it). A missing file has no
routes; one that does not parse, or holds what is not described here, makes
every request it would answer get 500 with the reason as its body (a
script given at start must be good), and so does a route whose body_file
cannot be read. Its form:
  {"routes": [{"method": "GET",        GET, POST, HEAD, ... or "*" (the
                                       default): any; a HEAD request is
                                       answered only by "HEAD" or "*"
               "path": "/exact/path",  or "path_prefix": "/prefix"; one of
                                       the two, matched against the path
                                       without its query
               "status": 200,          the default
               "headers": {"Content-Type": "application/json"},
               "body": "text",         or "body_b64": "..." (bytes), or
                                       "body_file": "PATH" (read at each
                                       answer; relative to the script's
                                       folder); none: empty
               "times": N,             optional: only the first N requests
                                       it matches use it, then they fall
                                       through to the routes after it
               "comment": "..."}]}     ignored
The first route that matches answers, with its headers and a
Content-Length of its body (which a HEAD answer carries without the body);
a route's own Content-Length header is sent instead, and when it differs
from the body's length the connection is closed after the body, an answer
cut short. Requests no route answers get the default answer. The control
path and a failure mode in force come first: a request that fails is not
counted against any route's times. A stalled request that is released to
a 200 answer is answered by the routes too (its log line says "stall").

With --cert and --key it serves HTTPS (TLS 1.2 or 1.3, ALPN http/1.1);
with --make-certs=DIR it first makes a certificate authority (DIR/ca.pem)
and a leaf for 127.0.0.1 and localhost signed by it (DIR/server.pem,
DIR/server.key) with the openssl command line, and serves with that leaf.
Once it listens it prints "telemetry-collector listening on
127.0.0.1:PORT" (flushed) and, with --port-file, writes the port there
(written beside it and renamed, so a reader never sees part of it).
SIGTERM and SIGINT stop it.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

CONTROL_PATH = '/__control'
FAIL_MODES = ('none', '503', '429', '501', 'stall', 'close')

OPENSSL_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class State:
    """What the control path sets and the handlers read, under one lock."""

    def __init__(self, mode, count, path_prefix, stall_seconds):
        self.lock = threading.Condition()
        self.mode = mode
        self.count = count
        self.path_prefix = path_prefix
        self.stall_seconds = stall_seconds
        self.release_generation = 0
        self.mode_generation = 0
        self.stopping = False
        self.next_index = 0

    def take_answer(self, path):
        """The answer of a request on `path`, counting it against fail-count."""
        with self.lock:
            if self.mode == 'none' or not path.startswith(self.path_prefix):
                return '200'
            mode = self.mode
            if self.count > 0:
                self.count -= 1
                if self.count == 0:
                    self.mode = 'none'
                    self.mode_generation += 1
                    self.lock.notify_all()
            return mode

    def describe(self):
        with self.lock:
            text = 'fail-mode=%s\n' % self.mode
            if self.count:
                text += 'fail-count=%d\n' % self.count
            if self.path_prefix:
                text += 'fail-path=%s\n' % self.path_prefix
            text += 'requests=%d\n' % self.next_index
            return text


ROUTE_KEYS = {'method', 'path', 'path_prefix', 'status', 'headers', 'body', 'body_b64',
              'body_file', 'times', 'comment'}


def parse_routes(text):
    """The routes of a script's text; raises ValueError naming what is wrong."""
    try:
        script = json.loads(text)
    except ValueError as error:
        raise ValueError('not JSON: %s' % error) from None
    if not isinstance(script, dict) or not isinstance(script.get('routes'), list):
        raise ValueError('not an object with a "routes" array')
    if set(script) - {'routes', 'comment'}:
        raise ValueError('unknown keys %s' % sorted(set(script) - {'routes', 'comment'}))
    routes = []
    for index, route in enumerate(script['routes']):
        where = 'route %d: ' % index
        if not isinstance(route, dict):
            raise ValueError(where + 'not an object')
        unknown = set(route) - ROUTE_KEYS
        if unknown:
            raise ValueError(where + 'unknown keys %s' % sorted(unknown))
        method = route.get('method', '*')
        if not isinstance(method, str) or not method:
            raise ValueError(where + 'method is a non-empty text')
        if ('path' in route) == ('path_prefix' in route):
            raise ValueError(where + 'one of path and path_prefix')
        path = route.get('path', route.get('path_prefix'))
        if not isinstance(path, str):
            raise ValueError(where + 'the path is a text')
        status = route.get('status', 200)
        if isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 599:
            raise ValueError(where + 'status is a number from 100 to 599')
        headers = route.get('headers', {})
        if not isinstance(headers, dict) or not all(
                isinstance(name, str) and isinstance(value, str) and name and
                not any(c in name + value for c in '\r\n') for name, value in headers.items()):
            raise ValueError(where + 'headers is an object of texts on one line')
        bodies = [key for key in ('body', 'body_b64', 'body_file') if key in route]
        if len(bodies) > 1:
            raise ValueError(where + 'at most one of body, body_b64 and body_file')
        body, body_file = b'', None
        if 'body' in route:
            if not isinstance(route['body'], str):
                raise ValueError(where + 'body is a text')
            body = route['body'].encode('utf-8')
        elif 'body_b64' in route:
            try:
                body = base64.b64decode(route['body_b64'], validate=True)
            except (TypeError, ValueError):
                raise ValueError(where + 'body_b64 is not Base64') from None
        elif 'body_file' in route:
            body_file = route['body_file']
            if not isinstance(body_file, str) or not body_file:
                raise ValueError(where + 'body_file is a path')
        times = route.get('times')
        if times is not None and (isinstance(times, bool) or not isinstance(times, int) or
                                  times < 0):
            raise ValueError(where + 'times is a count')
        routes.append({'method': method.upper(), 'path': path, 'prefix': 'path_prefix' in route,
                       'status': status, 'headers': list(headers.items()), 'body': body,
                       'body_file': body_file, 'times': times})
    return routes


class Script:
    """The answers of --script, read again whenever the file changes."""

    def __init__(self, path):
        self.path = path
        self.folder = os.path.dirname(os.path.abspath(path))
        self.lock = threading.Lock()
        self.key = None
        self.routes = []
        self.uses = []
        self.error = None

    def refresh(self):
        """Reads the file again when it changed; call under the lock."""
        try:
            info = os.stat(self.path)
            key = (info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
        except FileNotFoundError:
            key = None
        except OSError as error:
            key = ('error', str(error))
        if key == self.key and self.key is not None:
            return
        self.key = key
        self.routes, self.uses, self.error = [], [], None
        if key is None:
            return
        try:
            with open(self.path, 'rb') as f:
                text = f.read().decode('utf-8')
            self.routes = parse_routes(text)
        except (OSError, UnicodeDecodeError, ValueError) as error:
            self.error = 'script %s: %s' % (self.path, error)
            sys.stderr.write('telemetry-collector: %s\n' % self.error)
        self.uses = [0] * len(self.routes)

    def check(self):
        """The reason the script cannot be used now, or None."""
        with self.lock:
            self.refresh()
            return self.error

    def take(self, method, path):
        """(index, route) of the route that answers a request, counting it
        against the route's times; (None, None) when none does. Raises
        ValueError when the script cannot be read."""
        with self.lock:
            self.refresh()
            if self.error is not None:
                raise ValueError(self.error)
            for index, route in enumerate(self.routes):
                if route['method'] != '*' and route['method'] != method.upper():
                    continue
                if not (path.startswith(route['path']) if route['prefix'] else
                        path == route['path']):
                    continue
                if route['times'] is not None and self.uses[index] >= route['times']:
                    continue
                self.uses[index] += 1
                return index, route
            return None, None

    def body_of(self, route):
        """The bytes a route answers with; raises OSError when its file
        cannot be read."""
        if route['body_file'] is None:
            return route['body']
        with open(os.path.join(self.folder, route['body_file']), 'rb') as f:
            return f.read()


def decode_body(body, encoding):
    """(decoded bytes, error text or None)."""
    encoding = encoding.strip().lower()
    if not encoding or encoding == 'identity' or not body:
        return body, None
    if encoding == 'gzip':
        try:
            return gzip.decompress(body), None
        except (OSError, EOFError, ValueError) as error:
            return body, 'gzip: %s' % error
    if encoding == 'zstd':
        try:
            done = subprocess.run(['zstd', '-d', '-c', '-q'], input=body, capture_output=True,
                                  timeout=20, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            return body, 'zstd: %s' % error
        if done.returncode != 0:
            return body, 'zstd: %s' % done.stderr.decode('utf-8', 'replace').strip()
        return done.stdout, None
    return body, 'unknown content encoding %s' % encoding


def client_gone(sock):
    """Whether the client of a request that is being held has gone.

    It sends nothing while it waits for its answer (HTTP/1.1, no
    pipelining), so anything to read (an end of stream, or over TLS the
    close_notify alert before it) means that it has given up."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
    except (OSError, ValueError):
        return True
    return bool(readable)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'telemetry-collector'

    def setup(self):
        # The handshake runs on the connection's own thread, so that a client
        # that never finishes it holds up no other.
        if self.server.tls_context is not None:
            self.request.settimeout(30)
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()

    def log_message(self, *args):
        pass

    def read_body(self):
        if 'chunked' in self.headers.get('Transfer-Encoding', '').lower():
            body = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get('Content-Length', 0) or 0))

    def send_text(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)

    def send_route(self, route, body):
        """Answers as `route` says, with `body`."""
        self.send_response(route['status'])
        length = None
        for name, value in route['headers']:
            if name.lower() == 'content-length':
                length = value
            self.send_header(name, value)
        if length is None:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
            if length is not None and length.strip() != str(len(body)):
                self.hang_up()

    def route_for(self, path):
        """(answer, route index, (route, body) or None, script error) for a
        request that is to get 200 unless the script says otherwise."""
        if self.server.script is None:
            return '200', None, None, None
        try:
            index, route = self.server.script.take(self.command, path)
        except ValueError as error:
            return '500', None, None, str(error)
        if route is None:
            return '200', None, None, None
        try:
            body = self.server.script.body_of(route)
        except OSError as error:
            return '500', index, None, 'body_file of route %d: %s' % (index, error)
        return str(route['status']), index, (route, body), None

    def control(self, query):
        state = self.server.state
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        mode = params.get('fail-mode', [None])[-1]
        count = params.get('fail-count', [None])[-1]
        prefix = params.get('fail-path', [None])[-1]
        if mode is not None and mode not in FAIL_MODES:
            self.send_text(400, 'fail-mode is one of %s\n' % ', '.join(FAIL_MODES))
            return
        if count is not None and not count.isdigit():
            self.send_text(400, 'fail-count is a decimal count\n')
            return
        with state.lock:
            if mode is not None:
                state.mode = mode
                state.mode_generation += 1
            if count is not None:
                state.count = int(count)
            if prefix is not None:
                state.path_prefix = prefix
            if params.get('release', ['0'])[-1] == '1':
                state.release_generation += 1
            state.lock.notify_all()
        self.send_text(200, state.describe())

    def stall(self):
        """Holds the request; True when it is to be answered after all."""
        state = self.server.state
        end = time.monotonic() + state.stall_seconds
        with state.lock:
            released = state.release_generation
            changed = state.mode_generation
            while True:
                if state.release_generation != released or state.mode_generation != changed:
                    return True
                if state.stopping or time.monotonic() >= end:
                    return False
                state.lock.wait(0.05)
                state.lock.release()
                try:
                    gone = client_gone(self.connection)
                finally:
                    state.lock.acquire()
                if gone:
                    return False

    def hang_up(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self):
        split = urllib.parse.urlsplit(self.path)
        if split.path == CONTROL_PATH:
            self.read_body()
            self.control(split.query)
            return
        raw = self.read_body()
        arrived_ms = time.time() * 1000.0
        arrived_ns = time.monotonic_ns()
        state = self.server.state
        answer = state.take_answer(split.path)
        route_index = routed = script_error = None
        if answer == '200':
            answer, route_index, routed, script_error = self.route_for(split.path)
        encoding = self.headers.get('Content-Encoding', '')
        body, error = decode_body(raw, encoding)
        try:
            text = body.decode('utf-8')
        except UnicodeDecodeError:
            text = None
        with state.lock:
            index = state.next_index
            state.next_index += 1
            record = {
                'index': index,
                'method': self.command,
                'target': self.path,
                'path': split.path,
                'query': split.query,
                'version': self.request_version,
                'headers': [[name, value] for name, value in self.headers.items()],
                'content_encoding': encoding,
                'body_raw_length': len(raw),
                'body_b64': base64.b64encode(body).decode(),
                'body_text': text,
                'answer': answer,
                'received_unix_ms': arrived_ms,
                'received_monotonic_ns': arrived_ns,
            }
            if error is not None:
                record['decode_error'] = error
            if route_index is not None:
                record['route'] = route_index
            if script_error is not None:
                record['script_error'] = script_error
            self.server.log.write(json.dumps(record) + '\n')
            self.server.log.flush()
        if answer == 'stall':
            if not self.stall():
                self.hang_up()
                return
            answer = state.take_answer(split.path)
            if answer in ('stall', '200'):
                answer, _, routed, script_error = self.route_for(split.path)
        if answer == 'close':
            self.hang_up()
            return
        if routed is not None:
            self.send_route(*routed)
            return
        if script_error is not None:
            self.send_text(500, script_error + '\n')
            return
        status = int(answer)
        if status == 200:
            self.send_text(200, '')
        else:
            self.send_text(status, 'failing on request\n')

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that hung up mid-request, or a failed handshake: noted,
        # never fatal.
        sys.stderr.write('connection from port %d: %r\n' % (client_address[1], sys.exc_info()[1]))


def run_openssl(args):
    done = subprocess.run(['openssl'] + args, capture_output=True, timeout=60, check=False)
    if done.returncode != 0:
        raise RuntimeError('openssl %s failed: %s' % (args[0], done.stderr.decode('utf-8', 'replace')))


def make_certs(folder):
    """A CA and a leaf signed by it in `folder`; (cert, key) of the leaf."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    config = os.path.join(folder, 'openssl.cnf')
    with open(config, 'w') as f:
        f.write(OPENSSL_CONFIG)
    ca_cert, ca_key = os.path.join(folder, 'ca.pem'), os.path.join(folder, 'ca.key')
    cert, key = os.path.join(folder, 'server.pem'), os.path.join(folder, 'server.key')
    csr = os.path.join(folder, 'server.csr')
    curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    run_openssl(['req', '-x509', '-config', config, '-extensions', 'ca'] + curve +
                ['-keyout', ca_key, '-out', ca_cert, '-days', '2',
                 '-subj', '/CN=Zorvat Telemetry Test CA'])
    run_openssl(['req', '-new', '-config', config] + curve +
                ['-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1'])
    run_openssl(['x509', '-req', '-in', csr, '-CA', ca_cert, '-CAkey', ca_key,
                 '-set_serial', '2', '-days', '2', '-extfile', config, '-extensions', 'leaf',
                 '-out', cert])
    return cert, key


def write_port_file(path, port):
    temp = path + '.next'
    with open(temp, 'w') as f:
        f.write('%d\n' % port)
    os.replace(temp, path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description='The telemetry ingestion services on 127.0.0.1.')
    parser.add_argument('--port', type=int, default=0, help='port to listen on (0: any free one)')
    parser.add_argument('--log', default='telemetry-requests.jsonl',
                        help='the JSON-lines log of the requests (appended to)')
    parser.add_argument('--port-file', help='file to write the port to once listening')
    parser.add_argument('--fail-mode', choices=FAIL_MODES, default='none')
    parser.add_argument('--fail-count', type=int, default=0,
                        help='only the next N requests fail (0: all)')
    parser.add_argument('--fail-path', default='', help='only requests under this path fail')
    parser.add_argument('--stall-seconds', type=float, default=600,
                        help='longest time a stalled request is held')
    parser.add_argument('--cert', help='PEM certificate to serve HTTPS with')
    parser.add_argument('--key', help='PEM key of --cert')
    parser.add_argument('--make-certs', metavar='DIR',
                        help='make a CA (DIR/ca.pem) and a leaf in DIR and serve HTTPS with it')
    parser.add_argument('--script', metavar='FILE',
                        help='JSON file of routes that answer what they match (read again '
                             'whenever it changes)')
    args = parser.parse_args(argv)
    if args.port < 0 or args.port > 65535:
        parser.error('bad --port %d' % args.port)
    if args.fail_count < 0:
        parser.error('bad --fail-count %d' % args.fail_count)
    if bool(args.cert) != bool(args.key):
        parser.error('--cert and --key go together')
    if args.make_certs and args.cert:
        parser.error('--make-certs makes its own certificate: no --cert')
    return args


def main(argv):
    args = parse_args(argv)
    cert, key = args.cert, args.key
    if args.make_certs:
        try:
            cert, key = make_certs(args.make_certs)
        except (OSError, RuntimeError, subprocess.TimeoutExpired) as error:
            sys.stderr.write('telemetry-collector: %s\n' % error)
            return 1
    script = None
    if args.script:
        script = Script(args.script)
        if script.check() is not None:
            return 2  # the reason is on standard error
    tls_context = None
    if cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        tls_context.load_cert_chain(cert, key)
        tls_context.set_alpn_protocols(['http/1.1'])

    log_fd = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
    log = os.fdopen(log_fd, 'a', encoding='utf-8')
    try:
        server = Server(('127.0.0.1', args.port), Handler)
    except OSError as error:
        sys.stderr.write('telemetry-collector: cannot listen on 127.0.0.1:%d: %s\n' %
                         (args.port, error))
        return 1
    server.tls_context = tls_context
    server.script = script
    server.log = log
    server.state = State(args.fail_mode, args.fail_count, args.fail_path, args.stall_seconds)

    def stop(signum, frame):
        with server.state.lock:
            server.state.stopping = True
            server.state.lock.notify_all()
        # shutdown() waits for serve_forever, which runs on this thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    port = server.server_address[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    print('telemetry-collector listening on 127.0.0.1:%d' % port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    log.close()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

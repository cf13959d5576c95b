#!/usr/bin/env python3
"""Checks the collector's scripted answers against a running collector on
127.0.0.1: routes by method, exact path and prefix (the query ignored),
bodies as text, Base64 and file, HEAD answers, routes used a number of
times, a script rewritten between requests, a script that cannot be read,
an answer cut short, the failure modes still coming first, and a stalled
request released to the routes."""
import base64
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTOR = os.path.join(HERE, 'telemetry_collector.py')
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import telemetry_collector  # noqa: E402


def write_script(path, routes):
    """Replaces the script whole, as the collector's readers are told to."""
    with open(path + '.next', 'w') as f:
        json.dump({'routes': routes}, f)
    os.replace(path + '.next', path)


class Collector:
    def __init__(self, folder, script):
        self.log = os.path.join(folder, 'requests.jsonl')
        port_file = os.path.join(folder, 'port')
        self.process = subprocess.Popen(
            [sys.executable, COLLECTOR, '--port', '0', '--log', self.log, '--port-file', port_file,
             '--script', script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + 15
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > end:
                raise RuntimeError('the collector did not start: %s' %
                                   self.process.communicate(timeout=5)[1])
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def request(self, method, target, body=None):
        """(status, headers, body) of one request on a connection of its own."""
        connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        try:
            connection.request(method, target, body=body)
            response = connection.getresponse()
            return response.status, response, response.read()
        finally:
            connection.close()

    def records(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


class ScriptedAnswersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix='zvt-collector-script-')
        self.script = os.path.join(self.folder.name, 'script.json')
        self.collector = Collector(self.folder.name, self.script)

    def tearDown(self):
        self.collector.stop()
        self.folder.cleanup()

    def test_routes_answer_what_they_match(self):
        # No script yet: the default answer.
        status, _, body = self.collector.request('GET', '/settings')
        self.assertEqual((status, body), (200, b''))

        with open(os.path.join(self.folder.name, 'client.zip'), 'wb') as f:
            f.write(b'PK\x03\x04 file bytes')
        write_script(self.script, [
            {'method': 'GET', 'path': '/settings', 'times': 1,
             'headers': {'Content-Type': 'application/json'}, 'body': '{"a":1}'},
            {'method': 'GET', 'path': '/settings', 'status': 404, 'body': 'gone'},
            {'method': '*', 'path_prefix': '/cdn/',
             'body_b64': base64.b64encode(b'\0\1zip').decode()},
            {'method': 'HEAD', 'path': '/head', 'body': 'abcdef'},
            {'method': 'POST', 'path': '/post', 'status': 201, 'body_file': 'client.zip'},
        ])
        cases = [
            # method, target, status, body, route
            ('GET', '/settings?channel=x', 200, b'{"a":1}', 0),
            ('GET', '/settings', 404, b'gone', 1),
            ('POST', '/settings', 200, b'', None),
            ('GET', '/cdn/a/b.zip', 200, b'\0\1zip', 2),
            ('POST', '/cdn/up', 200, b'\0\1zip', 2),
            ('HEAD', '/head', 200, b'', 3),
            ('HEAD', '/cdn/x', 200, b'', 2),
            ('GET', '/head', 200, b'', None),
            ('POST', '/post', 201, b'PK\x03\x04 file bytes', 4),
            ('GET', '/cdnx', 200, b'', None),
        ]
        for method, target, want_status, want_body, _ in cases:
            with self.subTest(method=method, target=target):
                status, response, body = self.collector.request(method, target, body=b'')
                self.assertEqual((status, body), (want_status, want_body))
                if target == '/settings?channel=x':
                    self.assertEqual(response.getheader('Content-Type'), 'application/json')
                if method == 'HEAD':
                    length = 6 if target == '/head' else 5
                    self.assertEqual(response.getheader('Content-Length'), str(length))

        records = self.collector.records()[1:]
        self.assertEqual(len(records), len(cases))
        for record, (method, target, status, _, route) in zip(records, cases):
            self.assertEqual((record['method'], record['target']), (method, target))
            self.assertEqual(record['answer'], str(status))
            self.assertEqual(record.get('route'), route)
            self.assertNotIn('script_error', record)

    def test_a_rewritten_script_is_read_again_with_fresh_counts(self):
        route = {'path': '/v', 'times': 1, 'body': 'first'}
        write_script(self.script, [route])
        self.assertEqual(self.collector.request('GET', '/v')[2], b'first')
        self.assertEqual(self.collector.request('GET', '/v')[2], b'')
        # Same size, written at once: the new inode tells it apart.
        write_script(self.script, [dict(route, body='again')])
        self.assertEqual(self.collector.request('GET', '/v')[2], b'again')
        os.remove(self.script)
        self.assertEqual(self.collector.request('GET', '/v')[2], b'')

    def test_failure_modes_come_first_and_use_no_route(self):
        write_script(self.script, [{'path': '/v', 'times': 1, 'status': 202}])
        status, _, state = self.collector.request('GET', '/__control?fail-mode=503&fail-count=1')
        self.assertEqual(status, 200)
        self.assertIn(b'fail-mode=503', state)
        self.assertEqual(self.collector.request('GET', '/v')[0], 503)
        self.assertEqual(self.collector.request('GET', '/v')[0], 202)
        self.assertEqual(self.collector.request('GET', '/v')[0], 200)
        answers = [(r['answer'], r.get('route')) for r in self.collector.records()]
        self.assertEqual(answers, [('503', None), ('202', 0), ('200', None)])

    def test_a_released_stall_is_answered_by_the_routes(self):
        write_script(self.script, [{'path': '/v', 'status': 203, 'body': 'late'}])
        self.collector.request('GET', '/__control?fail-mode=stall')
        answers = []
        thread = threading.Thread(target=lambda: answers.append(
            self.collector.request('GET', '/v')))
        thread.start()
        end = time.monotonic() + 10
        while not os.path.exists(self.collector.log) or not self.collector.records():
            self.assertLess(time.monotonic(), end, 'the stalled request was not logged')
            time.sleep(0.01)
        self.collector.request('GET', '/__control?fail-mode=none')
        thread.join(timeout=10)
        self.assertFalse(thread.is_alive())
        self.assertEqual((answers[0][0], answers[0][2]), (203, b'late'))
        self.assertEqual(self.collector.records()[0]['answer'], 'stall')

    def test_a_script_that_cannot_be_read_answers_500(self):
        with open(self.script, 'w') as f:
            f.write('{"routes": [{"path": "/a", "path_prefix": "/b"}]}')
        status, _, body = self.collector.request('GET', '/a')
        self.assertEqual(status, 500)
        self.assertIn(b'one of path and path_prefix', body)
        record = self.collector.records()[-1]
        self.assertEqual(record['answer'], '500')
        self.assertIn('one of path and path_prefix', record['script_error'])
        # The control path is no request the script answers.
        self.assertEqual(self.collector.request('GET', '/__control')[0], 200)

        # A route whose body_file is not there.
        write_script(self.script, [{'path': '/a', 'body_file': 'missing.zip'}])
        status, _, body = self.collector.request('GET', '/a')
        self.assertEqual(status, 500)
        self.assertIn(b'body_file of route 0', body)
        record = self.collector.records()[-1]
        self.assertEqual((record['answer'], record['route']), ('500', 0))
        self.assertIn('missing.zip', record['script_error'])

    def test_a_declared_length_longer_than_the_body_cuts_the_answer_short(self):
        write_script(self.script, [{'path': '/cut', 'headers': {'Content-Length': '100'},
                                    'body': 'short'}])
        with self.assertRaises(http.client.IncompleteRead) as raised:
            self.collector.request('GET', '/cut')
        self.assertEqual(raised.exception.partial, b'short')


class ScriptFormTest(unittest.TestCase):
    BAD = [
        ('not JSON', '{'),
        ('no routes array', '{"routes": {}}'),
        ('an unknown key at the top', '{"routes": [], "route": []}'),
        ('a route that is no object', '{"routes": [1]}'),
        ('an unknown route key', '{"routes": [{"path": "/", "bodyb64": ""}]}'),
        ('neither path nor prefix', '{"routes": [{"method": "GET"}]}'),
        ('both path and prefix', '{"routes": [{"path": "/", "path_prefix": "/"}]}'),
        ('a status out of range', '{"routes": [{"path": "/", "status": 99}]}'),
        ('a status that is a text', '{"routes": [{"path": "/", "status": "200"}]}'),
        ('two bodies', '{"routes": [{"path": "/", "body": "", "body_b64": ""}]}'),
        ('bad Base64', '{"routes": [{"path": "/", "body_b64": "@@"}]}'),
        ('a header over two lines', '{"routes": [{"path": "/", "headers": {"A": "b\\r\\nC: d"}}]}'),
        ('negative times', '{"routes": [{"path": "/", "times": -1}]}'),
    ]

    def test_refuses_what_is_not_a_script(self):
        for name, text in self.BAD:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    telemetry_collector.parse_routes(text)

    def test_a_bad_script_at_start_stops_the_collector(self):
        with tempfile.TemporaryDirectory(prefix='zvt-collector-script-') as folder:
            script = os.path.join(folder, 'script.json')
            with open(script, 'w') as f:
                f.write('{"routes": [{"path": "/", "times": -1}]}')
            done = subprocess.run([sys.executable, COLLECTOR, '--port', '0', '--log',
                                   os.path.join(folder, 'log'), '--script', script],
                                  capture_output=True, timeout=30, check=False)
            self.assertEqual(done.returncode, 2)
            self.assertIn(b'times is a count', done.stderr)


if __name__ == '__main__':
    unittest.main()

#!/usr/bin/python3
"""A board build's kavril serve under qemu-user, answering its API over loopback.

usage: served.py --kavril LAUNCHER

Run inside tools/private-dev. The native tool hands serve --simulate on to kavril-sim, as on
a board; then one GET, one PUT, the GET that shows it, and SIGTERM.
"""

import argparse
import http.client
import json
import re
import signal
import subprocess
import sys
import threading
import unittest

ARGS = None
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)/")


class BoardServer(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen(
            [ARGS.kavril, "serve", "--simulate", "--listen", "127.0.0.1:0", "--port", "COM1",
             "--port", "relays:4"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.lines = []
        self.port = None
        found = threading.Event()

        def read():
            for line in self.server.stderr:
                self.lines.append(line)
                match = LISTENING.search(line)
                if match:
                    self.port = int(match.group(1))
                    found.set()
            found.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        found.wait(60)
        self.assertIsNotNone(self.port, "it never listened; it said:\n" + "".join(self.lines))

    def tearDown(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait(60)
        self.reader.join(60)
        self.server.stderr.close()

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=json.dumps(body) if body else None,
                           headers=headers)
        response = connection.getresponse()
        answer = json.loads(response.read().decode())
        connection.close()
        return response.status, answer

    def test_get_put_get_then_sigterm(self):
        status, answer = self.request("GET", "/api/ports")
        self.assertEqual(status, 200, answer)
        ports = {p["name"]: p for p in answer["ports"]}
        self.assertEqual(sorted(ports), ["COM1", "relays"])
        self.assertEqual((ports["COM1"]["bits"], ports["relays"]["bits"]), (8, 4))
        self.assertIsNone(ports["COM1"]["word"])

        status, answer = self.request("PUT", "/api/ports/COM1", {"word": 165})
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["report"], "zarn: data transmitted A5")
        self.assertTrue(answer["transmitted"])

        status, answer = self.request("GET", "/api/ports/COM1")
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["word"], answer["transmitted"]), (165, True))

        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(60), 0, "".join(self.lines))
        self.reader.join(60)
        self.assertIn("kavril serve: stopped\n", self.lines)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)

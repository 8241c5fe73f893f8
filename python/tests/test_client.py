"""kavril.Client against `kavril-sim serve` (KAVRIL_SIM names it), over HTTP with a token and
over the Unix socket without one."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import kavril

CONFIG = """\
[port.relays]
device = "COM1"
outputs = ["pump", "lamp", "gate"]

[port.spare]
device = "COM2"
"""


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kavril-client.")
        cls.socket = os.path.join(cls.folder, "kavril.sock")
        config = os.path.join(cls.folder, "kavril.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        cls.token = "abcdefghijklmnopqrstuvwx"
        token = os.path.join(cls.folder, "token")
        with open(token, "w") as f:
            f.write(cls.token + "\n")
        os.chmod(token, 0o600)
        cls.server = subprocess.Popen(
            [os.environ["KAVRIL_SIM"], "serve", "--config", config, "--listen", "127.0.0.1:0",
             "--socket", cls.socket, "--token-file", token],
            stderr=subprocess.PIPE, text=True)
        for line in cls.server.stderr:
            if "listening on http://" in line:
                port = line.split("127.0.0.1:")[1].split("/")[0]
                break
        else:
            raise RuntimeError("kavril serve did not start")
        cls.url = "http://127.0.0.1:" + port

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.server.stderr.close()
        shutil.rmtree(cls.folder)

    def clients(self):
        return [kavril.Client(self.url, token=self.token), kavril.Client("unix:" + self.socket)]

    def test_the_same_methods_over_http_and_the_socket(self):
        for client in self.clients():
            with self.subTest(url=client.url):
                relays = client.port("relays")
                self.assertEqual(relays.send(0x00), "zarn: data transmitted 00")
                self.assertEqual(relays.on("pump", 3), "zarn: data transmitted 05")
                self.assertEqual(relays.off(1), "zarn: data transmitted 04")
                self.assertEqual(relays.toggle("lamp"), "zarn: data transmitted 06")
                self.assertEqual(relays.word(), 0x06)
                self.assertEqual(client.status("relays")["outputs"], ["pump", "lamp", "gate"])
                self.assertEqual(relays.all_off(), "zarn: data transmitted 00")

    def test_pulse_is_held_by_the_server(self):
        client = kavril.Client("unix:" + self.socket)
        client.send("relays", 0x01)
        start = time.monotonic()
        status = client.pulse("relays", "lamp", 0.3)
        self.assertLess(time.monotonic() - start, 0.25, "back at once")
        self.assertEqual(status["word"], 0x03)
        time.sleep(0.5)
        self.assertEqual(client.status("relays")["word"], 0x01)

    def test_refusals_raise_kavril_error(self):
        client = kavril.Client(self.url, token=self.token)
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.Client(self.url).ports()
        self.assertIn("a valid token is needed", caught.exception.reason)
        with self.assertRaises(kavril.KavrilError) as caught:
            client.send("nothere", 1)
        self.assertEqual(caught.exception.reason, "no such port")
        with self.assertRaises(ValueError):
            client.on("relays", "fan")

    def test_ports_lists_every_port(self):
        names = [port["name"] for port in kavril.Client("unix:" + self.socket).ports()]
        self.assertEqual(names, ["relays", "spare"])

    def test_bad_url_is_refused(self):
        with self.assertRaises(ValueError):
            kavril.Client("ftp://somewhere")


class NotTransmittedTest(unittest.TestCase):
    """A call that reached no register, as a server answers it (503 with the status)."""

    def test_raises_with_the_servers_reason_hint_and_report(self):
        status = {"name": "relays", "word": 5, "report": "zarn: COM9 not available.",
                  "transmitted": False, "reason": "not available",
                  "hint": "Check the port's name, and close any program that holds it."}

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_PUT(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                body = json.dumps(status).encode()
                self.send_response(503)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            client = kavril.Client("http://127.0.0.1:%d" % server.server_port)
            with self.assertRaises(kavril.KavrilError) as caught:
                client.port("relays").send(1)
            self.assertEqual(caught.exception.reason, "not available")
            self.assertEqual(caught.exception.report, "zarn: COM9 not available.")
            self.assertIn("close any program", caught.exception.hint)
            self.assertEqual(caught.exception.port, "relays")
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main()

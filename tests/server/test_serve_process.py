"""kavril serve as users run it: the refusals that keep it from starting, a stop by signal with
a stream open, HTTPS with a certificate made here, and the native tool, which hands --simulate
on to kavril-sim and, with no serial device in reach (tools/private-dev), answers 503 with the
reason.

usage: test_serve_process.py --kavril K --kavril-sim S --private-dev P --work DIR [unittest args]
"""

import argparse
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server, free_folder  # noqa: E402

ARGS = None
TOKEN = "Zt4q-8Vw_mR2xK9pL0aB7cD3"


def sim():
    return [ARGS.kavril_sim]


def native():
    """The native tool, where no serial device exists."""
    return [ARGS.private_dev, "--", ARGS.kavril]


def certificate(folder, name="server"):
    """A self-signed certificate for 127.0.0.1 and its key, made now: (cert, key)."""
    cert = os.path.join(folder, name + "-cert.pem")
    key = os.path.join(folder, name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def token_file(folder):
    path = os.path.join(folder, "token")
    with open(path, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(path, 0o600)
    return path


class Refusals(unittest.TestCase):
    def test_each_refusal_exits_without_serving_and_says_why(self):
        folder = free_folder(ARGS.work)
        bad_state = os.path.join(folder, "state.json")
        with open(bad_state, "w") as f:
            f.write("{torn")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        cert, key = certificate(folder)
        _, other_key = certificate(folder, "other")
        rows = [
            ("off_loopback_without_a_token", sim(), ["--listen", "192.0.2.1:8094", "--port", "COM1"],
             2, "listening on 192.0.2.1, off loopback, needs --token-file FILE"),
            ("every_address_without_a_token", sim(), ["--listen", "0.0.0.0:0", "--port", "COM1"],
             2, "off loopback, needs --token-file"),
            ("native_tool_off_loopback_without_a_token", native(),
             ["--listen", "0.0.0.0:0", "--port", "/dev/ttyUSB0"], 2, "needs --token-file"),
            ("no_port", sim(), ["--listen", "127.0.0.1:0"], 2, "no port"),
            ("short_names_that_clash", sim(), ["--port", "/a/relays", "--port", "/b/relays"], 2,
             "would both be called 'relays'"),
            ("token_file_missing", sim(),
             ["--port", "COM1", "--token-file", os.path.join(folder, "none")], 1,
             "cannot read token file"),
            ("state_file_not_ours", sim(), ["--port", "COM1", "--state", bad_state], 1,
             "is not JSON; move it away"),
            ("address_in_use", sim(), ["--listen", busy, "--port", "COM1"], 1,
             "cannot listen on " + busy + ": address already in use"),
            ("off_loopback_in_plain_http_not_asked_for", sim(),
             ["--listen", "192.0.2.1:8094", "--token-file", token_file(folder), "--port", "COM1"],
             2, "off loopback, needs --tls-cert FILE and --tls-key FILE"),
            ("state_folder_missing", sim(),
             ["--port", "COM1", "--state", os.path.join(folder, "none", "state.json")], 1,
             "the state file's folder '%s' cannot be used" % os.path.join(folder, "none")),
            ("tls_certificate_missing", sim(),
             ["--port", "COM1", "--tls-cert", os.path.join(folder, "none.pem"), "--tls-key", key],
             1, "cannot use --tls-cert"),
            ("tls_key_of_another_certificate", sim(),
             ["--port", "COM1", "--tls-cert", cert, "--tls-key", other_key], 1,
             "is not the key of --tls-cert"),
        ]
        for name, command, args, status, says in rows:
            with self.subTest(name):
                with Server(command, args) as server:
                    self.assertEqual(server.process.wait(timeout=60), status, server.log())
                    server._reader.join(timeout=60)
                    self.assertIsNone(server.port)
                    self.assertIn(says, server.log())
        taken.close()
        with open(bad_state) as f:
            self.assertEqual(f.read(), "{torn")  # left as it was

    def test_a_second_server_on_an_address_in_use_does_not_start(self):
        with Server(sim(), ["--port", "COM1"]) as first:
            where = "127.0.0.1:%d" % first.port
            with Server(sim(), ["--listen", where, "--port", "COM2"]) as second:
                self.assertEqual(second.process.wait(timeout=60), 1, second.log())
                second._reader.join(timeout=60)
                self.assertIn("cannot listen on %s: address already in use" % where,
                              second.log())
            # The first one still serves.
            status, listed = first.request("GET", "/api/ports")
            self.assertEqual((status, listed["ports"][0]["name"]), (200, "COM1"))
            self.assertEqual(first.stop(), 0)

    def test_help(self):
        done = subprocess.run([ARGS.kavril_sim, "serve", "--help"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("usage: kavril serve [--listen ADDR:PORT]"))


class Stopping(unittest.TestCase):
    def test_signal_with_a_stream_open_writes_the_state_and_exits_0(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(signal_number).name):
                folder = free_folder(ARGS.work)
                state = os.path.join(folder, "state.json")
                token_file = os.path.join(folder, "token")
                with open(token_file, "w") as f:
                    f.write(TOKEN + "\n")
                os.chmod(token_file, 0o600)
                auth = {"Authorization": "Bearer " + TOKEN}
                with Server(sim(), ["--port", "COM1", "--state", state,
                                    "--token-file", token_file]) as server:
                    stream = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                    stream.request("GET", "/api/events", headers=auth)
                    events = stream.getresponse()
                    self.assertEqual(events.status, 200)
                    self.assertTrue(events.readline().startswith(b"event: port"))

                    status, answer = server.request("PUT", "/api/ports/COM1", {"word": 0x5A},
                                                     auth)
                    self.assertEqual((status, answer["report"]),
                                     (200, "zarn: data transmitted 5A"))
                    self.assertEqual(server.stop(signal_number), 0, server.log())
                    rest = events.read()  # the stream ended with the server
                    self.assertIn(b'"word":90', rest)
                    stream.close()
                log = server.log()
                self.assertIn("finishing the call under way", log)
                self.assertIn("kavril serve: stopped", log)
                self.assertIn("token required", log)
                self.assertNotIn(TOKEN, log)
                with open(state) as f:
                    self.assertEqual(json.load(f)["ports"]["COM1"]["word"], 0x5A)


class Https(unittest.TestCase):
    def test_https_with_a_certificate_made_here(self):
        folder = free_folder(ARGS.work)
        cert, key = certificate(folder)
        args = ["--port", "COM1", "--tls-cert", cert, "--tls-key", key,
                "--token-file", token_file(folder)]
        with Server(sim(), args) as server:
            self.assertIn("listening on https://127.0.0.1:%d/" % server.port, server.log())
            trusted = ssl.create_default_context(cafile=cert)

            def https(method, path, body=None, headers=None):
                connection = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=60,
                                                         context=trusted)
                headers = dict(headers or {}, Authorization="Bearer " + TOKEN)
                connection.request(method, path, body=body, headers=headers)
                response = connection.getresponse()
                answer = response.status, json.loads(response.read() or b"null")
                connection.close()
                return answer

            status, listed = https("GET", "/api/ports")
            self.assertEqual(status, 200)
            self.assertEqual(len(listed["run"]), 16)
            own = "https://127.0.0.1:%d" % server.port
            status, answer = https("PUT", "/api/ports/COM1", json.dumps({"word": 0x3C}),
                                   {"Content-Type": "application/json", "Origin": own})
            self.assertEqual((status, answer["report"]), (200, "zarn: data transmitted 3C"))
            # A page of the same host in plain HTTP is another origin.
            status, _ = https("PUT", "/api/ports/COM1", json.dumps({"word": 1}),
                              {"Content-Type": "application/json",
                               "Origin": "http://127.0.0.1:%d" % server.port})
            self.assertEqual(status, 403)

            # The event stream over TLS starts with the port as it is.
            stream = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=60,
                                                 context=trusted)
            stream.request("GET", "/api/events", headers={"Authorization": "Bearer " + TOKEN})
            events = stream.getresponse()
            self.assertEqual(events.status, 200)
            self.assertTrue(events.readline().startswith(b"event: port"))
            self.assertIn(b'"word":60', events.readline())
            stream.close()

            # Plain HTTP gets no answer, so no token could go out in clear by mistake.
            plain = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            with self.assertRaises((http.client.HTTPException, ConnectionError)):
                plain.request("GET", "/api/ports", headers={"Authorization": "Bearer " + TOKEN})
                plain.getresponse().read()
            plain.close()
            self.assertEqual(server.stop(), 0, server.log())

    def test_plain_http_off_loopback_says_what_it_exposes(self):
        folder = free_folder(ARGS.work)
        args = ["--listen", "0.0.0.0:0", "--insecure-http", "--token-file", token_file(folder),
                "--host", "relays.local", "--port", "COM1"]
        with Server(sim(), args) as server:
            self.assertIsNotNone(server.port, server.log())
            server.wait_for_line("warning: --insecure-http")
            self.assertIn("the token and every change cross the network in clear", server.log())
            self.assertEqual(server.stop(), 0, server.log())
        self.assertNotIn(TOKEN, server.log())


class NativeTool(unittest.TestCase):
    def test_simulate_is_handed_on_to_kavril_sim(self):
        with Server(native(), ["--simulate", "--port", "COM3"]) as server:
            status, answer = server.request("PUT", "/api/ports/COM3", {"set": [0, 7]})
            self.assertEqual((status, answer["report"]), (200, "zarn: data transmitted 81"))
            server.wait_for_line("COM3 81 \"zarn: data transmitted 81\" board 81")
            self.assertEqual(server.stop(), 0)

    def test_missing_device_answers_503_with_the_report_and_the_reason(self):
        with Server(native(), ["--port", "/dev/ttyUSB0", "--port", "/dev/serial/by-id/usb-x:4"]) \
                as server:
            status, listed = server.request("GET", "/api/ports")
            self.assertEqual([p["name"] for p in listed["ports"]], ["ttyUSB0", "usb-x"])
            status, answer = server.request("PUT", "/api/ports/ttyUSB0", {"word": 1})
            self.assertEqual(status, 503)
            self.assertEqual(answer["report"], "zarn: /dev/ttyUSB0 not available.")
            self.assertFalse(answer["transmitted"])
            self.assertTrue(answer["reason"].startswith("no such serial device"), answer)
            server.wait_for_line("ttyUSB0 01 \"zarn: /dev/ttyUSB0 not available.\" (no such")
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril", required=True)
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--private-dev", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)

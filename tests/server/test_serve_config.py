"""kavril serve over kavril.toml as a process: the config's ports by name, SIGHUP with a good
and a bad new file, -V, a bad file at start, and systemd's readiness protocol through a
notification socket this test binds (READY=1 once the port answers, RELOADING=1 and READY=1
around a reload, STOPPING=1 at SIGTERM).

usage: test_serve_config.py --kavril K --kavril-sim S --private-dev P --work DIR [unittest args]
"""

import argparse
import json
import os
import re
import signal
import socket
import sys
import tempfile
import unittest
import subprocess

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server, free_folder  # noqa: E402

ARGS = None

TWO_PORTS = """
[port.relays]
device = "COM5"
outputs = ["pump", "lamp", "fan"]
active_low = ["pump", 3]

[port.panel]
device = "COM6"
bits = 4

[serve]
state = "{state}"
"""


# A 64-bit port with Q40 active low and a 64-bit startup word, and a chain of 4096 bits whose
# last output is active low.
WIDE_PORTS = """
[port.wide]
device = "COM5"
bits = 64
active_low = [40]
startup = "0x8000_0000_0000_0001"

[port.chain]
device = "COM6"
bits = 4096
active_low = [4096]
startup = "0x1"

[serve]
state = "{state}"
"""

CHAIN_Q1 = "0" * 1023 + "1"
CHAIN_Q4096 = "8" + "0" * 1023


def hex_or(*words):
    """The OR of hexadecimal words of one width, in that width."""
    value = 0
    for word in words:
        value |= int(word, 16)
    return "%0*X" % (len(words[0]), value)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def names(server):
    status, listed = server.request("GET", "/api/ports")
    assert status == 200, listed
    return [port["name"] for port in listed["ports"]]


def reloaded(server, count):
    """Waits for the count-th "listening on" line: the server serves again after a SIGHUP."""
    server.wait_for(lambda: sum("listening on http" in line for line in server.lines) >= count)


class ConfigDriven(unittest.TestCase):
    def test_the_ports_of_the_config_by_name_inverted_on_the_wire_and_saved_by_name(self):
        folder = free_folder(ARGS.work)
        state = os.path.join(folder, "state.json")
        config = os.path.join(folder, "kavril.toml")
        write(config, TWO_PORTS.format(state=state))
        with Server([ARGS.kavril_sim], ["--config", config]) as server:
            self.assertEqual(names(server), ["panel", "relays"])
            status, relays = server.request("GET", "/api/ports/relays")
            self.assertEqual(relays["outputs"], ["pump", "lamp", "fan"])
            status, answer = server.request("PUT", "/api/ports/relays", {"word": 1})
            self.assertEqual((status, answer["word"]), (200, 1), answer)
            # Pump on is Q1 low; fan off is Q3 high.
            self.assertEqual(answer["report"], "zarn: data transmitted 04")
            server.wait_for_line("relays 01 \"zarn: data transmitted 04\" board 04")
            self.assertEqual(server.stop(), 0)
        with open(state) as f:
            self.assertEqual(json.load(f)["ports"]["relays"]["word"], 1)

    def test_without_a_config_option_the_users_file_is_read(self):
        folder = free_folder(ARGS.work)
        os.makedirs(os.path.join(folder, "xdg", "kavril"))
        write(os.path.join(folder, "xdg", "kavril", "kavril.toml"),
              '[port.mine]\ndevice = "COM7"\nbits = 4\n')
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "xdg"))
        with Server([ARGS.kavril_sim], [], env=env) as server:
            self.assertEqual(names(server), ["mine"])
            self.assertIn("listening on http://127.0.0.1:%d/ (mine)" % server.port, server.log())
            self.assertEqual(server.stop(), 0)

    def test_a_bad_file_at_start_is_refused_with_its_line_and_column(self):
        port = '[port.relays]\ndevice = "COM5"\n'
        rows = [
            ("bits past the longest chain", port + "bits = 4097\n",
             ":3:8: bits of port 'relays' must be 1 to 4096, not 4097"),
            ("an active-low output past the port's bits", port + "bits = 64\nactive_low = [65]\n",
             ":4:15: active_low of port 'relays': output 65 is not one of Q1 to Q64"),
            ("a startup word wider than the port",
             port + 'bits = 40\nstartup = "0x100_0000_0000"\n',
             ":4:11: startup of port 'relays': 1099511627776 does not fit in its 40 bits"),
        ]
        folder = free_folder(ARGS.work)
        config = os.path.join(folder, "kavril.toml")
        for name, text, says in rows:
            with self.subTest(name):
                write(config, text)
                with Server([ARGS.kavril_sim], ["--config", config]) as server:
                    self.assertEqual(server.process.wait(timeout=60), 2)
                    server._reader.join(timeout=60)
                    self.assertIsNone(server.port)
                    self.assertIn(config + says, server.log())
                    self.assertIn("'kavril config check' checks the files.", server.log())

    def test_wide_ports_of_the_config_start_with_their_word_and_invert_past_q32(self):
        folder = free_folder(ARGS.work)
        state = os.path.join(folder, "state.json")
        config = os.path.join(folder, "kavril.toml")
        write(config, WIDE_PORTS.format(state=state))
        with Server([ARGS.kavril_sim], ["--config", config]) as server:
            # The startup words went out before it listened, Q40 and Q4096 inverted.
            startup = {
                "wide": ("8000000000000001", "8000008000000001"),
                "chain": (CHAIN_Q1, hex_or(CHAIN_Q1, CHAIN_Q4096)),
            }
            for name, (meant, wire) in startup.items():
                with self.subTest("startup", port=name):
                    line = [l for l in server.lines if " startup %s " % name in l]
                    self.assertEqual(len(line), 1, server.log())
                    self.assertIn(" startup %s %s " % (name, meant), line[0])
                    self.assertTrue(line[0].endswith(" board " + wire), line[0])
                    status, shown = server.request("GET", "/api/ports/" + name)
                    self.assertEqual((status, shown["hex"]), (200, meant), shown)

            # (port, change, the word as the API shows it, as the board latched it)
            rows = [
                ("wide", {"set": [39]}, "8000008000000001", "8000000000000001"),
                ("wide", {"word": 0}, "0000000000000000", "0000008000000000"),
                ("wide", {"hex": "0000008000000000"}, "0000008000000000", "0000000000000000"),
                ("chain", {"clear": [0]}, "0" * 1024, CHAIN_Q4096),
                ("chain", {"set": [4095, 0]}, hex_or(CHAIN_Q1, CHAIN_Q4096), CHAIN_Q1),
            ]
            for name, change, meant, wire in rows:
                with self.subTest(port=name, change=change):
                    status, answer = server.request("PUT", "/api/ports/" + name, change)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(answer["hex"], meant)
                    self.assertNotIn("word", answer)  # wider than a JSON number holds
                    server.wait_for_line(" %s %s " % (name, meant))
                    line = [l for l in server.lines if " %s %s " % (name, meant) in l][-1]
                    self.assertTrue(line.endswith(" board " + wire), line)
                    status, shown = server.request("GET", "/api/ports/" + name)
                    self.assertEqual(shown["hex"], meant)
            self.assertEqual(server.stop(), 0)
        with open(state) as f:
            saved = json.load(f)["ports"]
        # As meant, not as the wire had it.
        self.assertEqual(int(saved["wide"]["hex"], 16), 1 << 39)
        self.assertEqual(int(saved["chain"]["hex"], 16), 1 << 4095 | 1)

    def test_version_on_serve(self):
        for command in ([ARGS.kavril_sim], [ARGS.private_dev, "--", ARGS.kavril]):
            for option in ("-V", "--version"):
                with self.subTest(command=command[-1], option=option):
                    done = subprocess.run(command + ["serve", option], capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stdout, r"^kavril \d+\.\d+\.\d+\.\d+\n$")


class Reload(unittest.TestCase):
    def test_sighup_with_a_good_file_serves_it_on_the_same_port_and_keeps_the_words(self):
        folder = free_folder(ARGS.work)
        config = os.path.join(folder, "kavril.toml")
        write(config, '[port.relays]\ndevice = "COM5"\n')
        with Server([ARGS.kavril_sim], ["--config", config]) as server:
            status, before = server.request("PUT", "/api/ports/relays", {"word": 0x21})
            self.assertEqual(status, 200, before)
            write(config, '[port.relays]\ndevice = "COM5"\noutputs = ["pump"]\n'
                          '[port.fan]\ndevice = "COM6"\nbits = 2\n')
            server.process.send_signal(signal.SIGHUP)
            reloaded(server, 2)
            self.assertIn("SIGHUP: config read again; serving with it", server.log())
            self.assertEqual(names(server), ["fan", "relays"])
            status, relays = server.request("GET", "/api/ports/relays")
            self.assertEqual((relays["outputs"], relays["word"], relays["changes"]),
                             (["pump"], 0x21, 1))
            self.assertEqual(relays["run"], before["run"])  # the same process
            # Again: port 0 keeps the port it took at the start every time.
            port = server.port
            write(config, '[port.relays]\ndevice = "COM5"\n')
            server.process.send_signal(signal.SIGHUP)
            reloaded(server, 3)
            self.assertEqual(server.port, port)
            self.assertEqual(names(server), ["relays"])
            self.assertEqual(server.stop(), 0)

    def test_sighup_with_a_bad_file_keeps_serving_as_before_and_says_why(self):
        rows = [
            ("not_toml", '[port.relays\n', "kavril.toml:1:"),
            ("an_unknown_key", '[port.relays]\ndevice = "COM5"\ncolour = 1\n',
             "kavril.toml:3:1: unknown key 'colour' in port 'relays'"),
            ("a_key_without_its_certificate",
             '[port.relays]\ndevice = "COM5"\n[serve]\ntls-key = "/etc/kavril/key.pem"\n',
             "--tls-key needs --tls-cert FILE too"),
            ("gone", None, "cannot read it: No such file or directory"),
        ]
        folder = free_folder(ARGS.work)
        config = os.path.join(folder, "kavril.toml")
        good = '[port.relays]\ndevice = "COM5"\n'
        write(config, good)
        with Server([ARGS.kavril_sim], ["--config", config]) as server:
            for name, text, says in rows:
                with self.subTest(name):
                    if text is None:
                        os.remove(config)
                    else:
                        write(config, text)
                    kept = len([l for l in server.lines if "still serving as before" in l])
                    server.process.send_signal(signal.SIGHUP)
                    server.wait_for(lambda: len([l for l in server.lines
                                                 if "still serving as before" in l]) > kept)
                    line = [l for l in server.lines if "still serving as before" in l][-1]
                    self.assertIn(says, line)
                    self.assertEqual(names(server), ["relays"])
                    status, answer = server.request("PUT", "/api/ports/relays", {"word": 3})
                    self.assertEqual(status, 200, answer)
            self.assertEqual(server.stop(), 0)

    def test_sighup_with_a_file_that_cannot_start_goes_back_to_the_one_before(self):
        folder = free_folder(ARGS.work)
        config = os.path.join(folder, "kavril.toml")
        write(config, '[port.relays]\ndevice = "COM5"\n')
        with Server([ARGS.kavril_sim], ["--config", config]) as server:
            port = server.port
            write(config, '[port.relays]\ndevice = "COM5"\n[serve]\nstate = "%s"\n'
                  % os.path.join(folder, "missing", "state.json"))
            server.process.send_signal(signal.SIGHUP)
            reloaded(server, 2)
            self.assertIn("SIGHUP: cannot serve with the new config: the state file's folder",
                          server.log())
            self.assertEqual(server.port, port)
            self.assertEqual(names(server), ["relays"])
            self.assertEqual(server.stop(), 0)


class Readiness(unittest.TestCase):
    def test_systemd_hears_ready_once_the_port_answers_then_reloading_and_stopping(self):
        folder = free_folder(ARGS.work)
        # A socket's path has room for 107 bytes.
        where = folder if len(folder) < 90 else tempfile.mkdtemp(prefix="kavril-notify-")
        path = os.path.join(where, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        notify.settimeout(60)
        config = os.path.join(folder, "kavril.toml")
        write(config, '[port.relays]\ndevice = "COM5"\n')
        env = dict(os.environ, NOTIFY_SOCKET=path)
        try:
            with Server([ARGS.kavril_sim], ["--config", config], env=env) as server:
                ready = notify.recv(4096).decode()
                self.assertIn("READY=1", ready.split("\n"))
                port = int(re.search(r"STATUS=listening on http://127\.0\.0\.1:(\d+)/",
                                     ready).group(1))
                # Answered at once, without a retry: it listened before it said so.
                with socket.create_connection(("127.0.0.1", port), timeout=5) as probe:
                    probe.sendall(b"GET /api/ports HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                  b"Connection: close\r\n\r\n" % port)
                    self.assertTrue(probe.recv(64).startswith(b"HTTP/1.1 200"))

                server.process.send_signal(signal.SIGHUP)
                self.assertEqual(notify.recv(4096).decode(), "RELOADING=1")
                self.assertIn("READY=1", notify.recv(4096).decode().split("\n"))
                self.assertEqual(server.stop(), 0)
                self.assertEqual(notify.recv(4096).decode(), "STOPPING=1")
        finally:
            notify.close()
            os.remove(path)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril", required=True)
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--private-dev", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)

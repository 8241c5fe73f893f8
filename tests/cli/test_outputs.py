#!/usr/bin/python3
"""The tool's commands over single outputs, as processes on the simulated boards: each command
by name and by number, with and without a kavril serve that serves the port, their --json
read back, two tools changing one port at once, and a pulse cut short by SIGTERM.

usage: test_outputs.py --kavril-sim PATH --work FOLDER [unittest options]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KAVRIL_SIM = None
WORK = None

CONFIG = """\
[port.relays]
device = "COM2"
outputs = ["pump", "lamp", "gate"]
active_low = ["gate"]

[port.spare]
device = "COM3"
bits = 4

[serve]
socket = "{socket}"
"""


# A chain of 64 bits, Q40 active low.
WIDE_CONFIG = """\
[port.wide]
device = "COM4"
bits = 64
active_low = [40]

[serve]
socket = "{socket}"
"""


class Folder:
    """A fresh folder with the config, the state and the runtime folder of one test."""

    def __init__(self, name, config=CONFIG):
        self.path = tempfile.mkdtemp(prefix=name[:24] + ".", dir=WORK)
        # A socket's path has at most 107 bytes: the runtime folder is a short one.
        self.runtime = tempfile.mkdtemp(prefix="kavril-run.")
        self.socket = os.path.join(self.runtime, "kavril.sock")
        self.config = os.path.join(self.path, "kavril.toml")
        with open(self.config, "w") as f:
            f.write(config.format(socket=self.socket))
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.path, "state"),
                        XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(self.path, "config"))
        self.env.pop("RUNTIME_DIRECTORY", None)
        self.state = os.path.join(self.env["XDG_STATE_HOME"], "kavril", "state.json")

    def kavril(self, *args, stdin=None):
        return subprocess.run([KAVRIL_SIM, "--config", self.config] + list(args),
                              capture_output=True, text=True, env=self.env, timeout=60,
                              input=stdin)

    def start(self, *args):
        return subprocess.Popen([KAVRIL_SIM, "--config", self.config] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def saved(self):
        with open(self.state) as f:
            return json.load(f)["ports"]


class Server:
    """kavril-sim serve over the folder's config, on its socket and a free TCP port."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            [KAVRIL_SIM, "serve", "--config", folder.config, "--listen", "127.0.0.1:0"],
            stderr=subprocess.PIPE, text=True, env=folder.env)
        self.said = []
        for line in self.process.stderr:
            self.said.append(line)
            if "listening on http://" in line:
                break
        self.port = int(self.said[-1].split("127.0.0.1:")[1].split("/")[0])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.said.append(line)

    def status(self, name):
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", "/api/ports/" + name)
        return json.loads(connection.getresponse().read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)


def word_of(answer):
    return answer["word"]


class Commands(unittest.TestCase):
    """The same table through a server and without one."""

    served = False

    def setUp(self):
        self.folder = Folder(self.id().split(".")[-1])
        self.server = Server(self.folder) if self.served else None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.folder.remove()

    def run_json(self, *args):
        run = self.folder.kavril(*args, "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        answer = json.loads(run.stdout)
        self.assertEqual(answer["served"], self.served)
        return answer

    def test_every_command_by_name_and_by_number(self):
        # (arguments, the word after, the wire's word in the report: gate is active low)
        table = [
            (["0x00"], 0x00, "04"),
            (["on", "pump"], 0x01, "05"),
            (["on", "2", "gate"], 0x07, "03"),
            (["off", "pump"], 0x06, "02"),
            (["off", "3"], 0x02, "06"),
            (["toggle", "lamp", "1"], 0x01, "05"),
            (["toggle", "3"], 0x05, "01"),
            (["all-off"], 0x00, "04"),
            (["0x05"], 0x05, "01"),
        ]
        for args, word, wire in table:
            with self.subTest(args=args):
                answer = self.run_json("-p", "relays", *args)
                self.assertEqual(answer["word"], word)
                self.assertEqual(answer["report"], "zarn: data transmitted " + wire)
                self.assertTrue(answer["transmitted"])
                self.assertEqual([o["on"] for o in answer["outputs"][:3]],
                                 [bool(word & 1), bool(word & 2), bool(word & 4)])
                if self.served:
                    self.assertEqual(self.server.status("relays")["word"], word)
                else:
                    self.assertEqual(self.folder.saved()["relays"]["word"], word)

    def test_text_names_each_output_beside_its_state(self):
        self.assertEqual(self.folder.kavril("-p", "relays", "0x00").returncode, 0)
        run = self.folder.kavril("-p", "relays", "on", "lamp")
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "zarn: data transmitted 06")
        self.assertTrue(lines[1].startswith("relays  02  ("), lines[1])
        self.assertEqual(lines[2:5], ["  Q1  off  pump", "  Q2  on   lamp", "  Q3  off  gate"])
        self.assertEqual(lines[5:], ["  Q%d  off" % q for q in range(4, 9)])

    def test_json_answer_reads_back_whole(self):
        self.run_json("-p", "relays", "0x02")
        answer = self.run_json("-p", "relays", "on", "pump")
        self.assertEqual(answer["port"], "relays")
        self.assertEqual(answer["device"], "COM2")
        self.assertEqual(answer["bits"], 8)
        self.assertEqual(answer["outputs"][0], {"output": 1, "name": "pump", "on": True})
        self.assertEqual(answer["outputs"][7], {"output": 8, "name": None, "on": False})
        self.assertIsNone(answer["reason"])
        self.assertIsNone(answer["hint"])

    def test_a_word_not_known_refuses_on_and_off_but_not_all_off(self):
        for args in (["on", "pump"], ["off", "1"], ["toggle", "lamp"], ["pulse", "gate", "1s"]):
            with self.subTest(args=args):
                run = self.folder.kavril("-p", "relays", *args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertIn("relays: its word is not known yet", run.stderr)
                self.assertIn("kavril -p relays 0x00", run.stderr)
        self.assertEqual(self.run_json("-p", "relays", "all-off")["word"], 0)
        self.assertEqual(self.run_json("-p", "relays", "on", "pump")["word"], 1)

    def test_unknown_output_is_a_usage_error_naming_the_outputs(self):
        self.run_json("-p", "relays", "0x00")
        for output in ("pmup", "0", "9"):
            with self.subTest(output=output):
                run = self.folder.kavril("-p", "relays", "on", output)
                self.assertEqual(run.returncode, 2)
                self.assertIn("no output '%s' on relays (its outputs: pump, lamp, gate; or a "
                              "number from 1 to 8)" % output, run.stderr)

    def test_status_shows_every_port_of_the_config(self):
        self.run_json("-p", "relays", "0x03")
        run = self.folder.kavril("status", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        ports = json.loads(run.stdout)["ports"]
        self.assertEqual([(p["port"], p["word"]) for p in ports], [("relays", 3), ("spare", None)])
        self.assertEqual(ports[1]["bits"], 4)
        text = self.folder.kavril("status")
        self.assertIn("relays  03  (", text.stdout)
        self.assertIn("spare  word not known", text.stdout)

    def test_pulse_ends_off_with_the_others_kept(self):
        self.run_json("-p", "relays", "0x01")
        # A pulse the server holds is long enough that a loaded machine cannot stretch the
        # tool's run past it.
        ms = 3000 if self.served else 300
        start = time.monotonic()
        answer = self.run_json("-p", "relays", "pulse", "lamp", "%dms" % ms)
        took = time.monotonic() - start
        self.assertEqual(answer["pulse"], {"output": 2, "ms": ms})
        if self.served:
            # Held by the server: the tool is back at once, the output on until then.
            self.assertEqual(self.server.status("relays")["word"], 3)
            self.assertLess(took, ms / 1000)
            self.assertEqual(answer["word"], 3)
            deadline = time.monotonic() + 10
            while self.server.status("relays")["word"] != 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.server.status("relays")["word"], 1)
        else:
            self.assertGreaterEqual(took, 0.3)
            self.assertEqual(answer["word"], 1)
            self.assertEqual(answer["report"], "zarn: data transmitted 05")
            self.assertEqual(self.folder.saved()["relays"]["word"], 1)

    def test_several_values_and_values_from_standard_input(self):
        run = self.folder.kavril("-p", "relays", "1", "2", "6")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.run_json("-p", "relays", "status")["word"], 6)
        run = self.folder.kavril("-p", "relays", "-", stdin="0x03\n\n0x01\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        if self.served:
            self.assertEqual(self.run_json("-p", "relays", "status")["word"], 1)
        else:
            # The port-handle run does not say which went out last: the word is not known.
            self.assertIsNone(self.run_json("-p", "relays", "status")["word"])

    def test_two_tools_at_once_on_different_outputs_keep_both_changes(self):
        self.run_json("-p", "relays", "0x00")
        for round in range(6):
            command = "on" if round % 2 == 0 else "off"
            tools = [self.folder.start("-p", "relays", command, str(q)) for q in (1, 2, 3, 4)]
            for tool in tools:
                out, err = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 0, err)
            want = 0x0F if command == "on" else 0x00
            self.assertEqual(self.run_json("-p", "relays", "status")["word"], want,
                             "round %d" % round)


class CommandsThroughAServer(Commands):
    served = True

    def test_a_whole_value_goes_through_the_server_too(self):
        run = self.folder.kavril("-p", "relays", "0xA1")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "zarn: data transmitted A5\n")
        self.assertEqual(self.server.status("relays")["word"], 0xA1)
        self.assertFalse(os.path.exists(self.folder.state), "the server keeps the word")

    def test_a_diagram_of_a_served_port_is_refused_before_anything_is_sent(self):
        run = self.folder.kavril("-p", "relays", "--trace", "0x01")
        self.assertEqual(run.returncode, 2)
        self.assertIn("--trace and --svg show only a board this tool drives itself", run.stderr)
        self.assertIsNone(self.server.status("relays")["word"])

    def test_a_device_the_server_does_not_serve_is_the_tools_own(self):
        run = self.folder.kavril("-p", "COM4", "0x01", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(json.loads(run.stdout)["served"])
        self.assertEqual(self.folder.saved()["COM4"]["word"], 1)


class WidePort(unittest.TestCase):
    """A port of more than 32 bits: its bits reach every command; the tool's own file keeps no
    such word, so only a server that serves the port lets one output be switched."""

    served = False

    def setUp(self):
        self.folder = Folder(self.id().split(".")[-1], WIDE_CONFIG)
        self.server = Server(self.folder) if self.served else None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.folder.remove()

    def run_json(self, *args):
        run = self.folder.kavril(*args, "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def test_status_has_the_ports_bits_from_the_config_or_n(self):
        for args, bits in ((["-p", "wide"], 64), (["-p", "COM1", "-n", "40"], 40),
                           (["-n", "12", "-p", "COM1"], 12)):
            with self.subTest(args=args):
                answer = self.run_json(*args, "status")
                self.assertEqual(answer["bits"], bits)
                self.assertEqual([o["output"] for o in answer["outputs"]],
                                 list(range(1, bits + 1)))

    def test_without_a_server_one_output_is_refused_and_nothing_sent(self):
        if self.served:
            self.skipTest("the server keeps the word")
        # A whole VALUE goes out held open, as wide as the config's bits, Q40 inverted.
        run = self.folder.kavril("-p", "wide", "0x80_0000_0001")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[0], "zarn: data transmitted 01")
        for args in (["on", "40"], ["off", "1"], ["toggle", "64"], ["pulse", "40", "1s"],
                     ["all-off"]):
            with self.subTest(args=args):
                run = self.folder.kavril("-p", "wide", *args)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn("the tool keeps words of up to 32 bits, this port has 64",
                              run.stderr)
                self.assertIn("kavril serve --port wide", run.stderr)
                self.assertIn("kavril -p wide -n 64 0x00", run.stderr)
        saved = self.folder.saved() if os.path.exists(self.folder.state) else {}
        self.assertNotIn("wide", saved, "a word it cannot keep is not guessed")

    def test_through_a_server_each_output_reaches_past_q32(self):
        if not self.served:
            self.skipTest("needs the server")
        # (arguments, the word after as the server shows it; Q40 is inverted on the wire only)
        table = [
            (["0x80_0000_0001"], "0000008000000001"),
            (["on", "64"], "8000008000000001"),
            (["off", "40"], "8000000000000001"),
            (["toggle", "33", "1"], "8000000100000000"),
            (["all-off"], "0000000000000000"),
        ]
        for args, hex_word in table:
            with self.subTest(args=args):
                run = self.folder.kavril("-p", "wide", *args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server.status("wide")["hex"], hex_word)
        answer = self.run_json("-p", "wide", "on", "40")
        self.assertEqual(answer["hex"], "0000008000000000")
        self.assertIsNone(answer["word"], "past 53 bits a number would be rounded")
        self.assertEqual([o["output"] for o in answer["outputs"] if o["on"]], [40])
        self.assertEqual(answer["report"], "zarn: data transmitted 00")
        text = self.folder.kavril("-p", "wide", "status").stdout.splitlines()
        self.assertTrue(text[0].startswith("wide  0000008000000000  ("), text[0])
        self.assertEqual(text[40], "  Q40 on")


class WidePortThroughAServer(WidePort):
    served = True


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to drop to")
class SocketThisUserMayNotUse(unittest.TestCase):
    def test_is_passed_over_and_the_tool_sends_itself(self):
        # A service's socket for another group: the unprivileged tool may not connect.
        runtime = tempfile.mkdtemp(prefix="kavril-run.")
        try:
            os.chmod(runtime, 0o755)
            path = os.path.join(runtime, "kavril.sock")
            listening = socket.socket(socket.AF_UNIX)
            listening.bind(path)
            listening.listen(1)
            os.chmod(path, 0o660)
            run = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KAVRIL_SIM,
                 "-p", "COM1", "0x01"], capture_output=True, text=True, timeout=60,
                env={"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": runtime})
            listening.close()
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(run.stdout.startswith("zarn: data transmitted 01\n"), run.stdout)
        finally:
            shutil.rmtree(runtime, ignore_errors=True)


class PulseCutShort(unittest.TestCase):
    def test_sigterm_ends_the_tools_own_pulse_with_its_output_off(self):
        folder = Folder("cut")
        try:
            self.assertEqual(folder.kavril("-p", "relays", "0x04").returncode, 0)
            tool = folder.start("-p", "relays", "pulse", "pump", "20s")
            time.sleep(0.5)
            self.assertEqual(json.load(open(folder.state))["ports"]["relays"]["word"], 5)
            tool.send_signal(signal.SIGTERM)
            out, err = tool.communicate(timeout=10)
            self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
            self.assertIn("the pulse was cut short by Terminated; Q1 is off", err)
            self.assertTrue(out.splitlines()[-9].startswith("relays  04  ("), out)
            self.assertEqual(folder.saved()["relays"]["word"], 4)
        finally:
            folder.remove()


def main():
    global KAVRIL_SIM, WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    KAVRIL_SIM = args.kavril_sim
    WORK = args.work
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

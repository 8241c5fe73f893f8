"""kavril.Port and setcom over the simulated library (KAVRIL_LIBRARY=.../libkavril_sim.so),
with the state file in a folder of the test's own."""

import fcntl
import json
import os
import shutil
import tempfile
import threading
import time
import unittest

import kavril


class PortTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kavril-package.")
        os.environ["XDG_STATE_HOME"] = self.folder
        self.state = os.path.join(self.folder, "kavril", "state.json")
        kavril.sim.reset()
        kavril.sim.add_port("COM1")

    def tearDown(self):
        self.assertEqual(kavril.sim.open_handles(), 0, "a port was left open")
        shutil.rmtree(self.folder)

    def saved(self):
        with open(self.state) as f:
            return json.load(f)["ports"]

    def test_the_package_is_the_installed_one_with_its_version_and_types(self):
        self.assertEqual(kavril.__version__, "1.0.0.0")
        self.assertIn("site-packages", kavril.__file__, "the installed package, not a source")
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(kavril.__file__),
                                                    "py.typed")))

    def test_send_on_off_and_toggle_keep_the_other_outputs(self):
        with kavril.Port("COM1", 8) as port:
            self.assertEqual(port.send(0x81), "zarn: data transmitted 81")
            self.assertEqual(port.on(2, 3), "zarn: data transmitted 87")
            self.assertEqual(port.off(1), "zarn: data transmitted 86")
            self.assertEqual(port.toggle(8, 4), "zarn: data transmitted 0E")
            self.assertEqual(kavril.sim.outputs("COM1"), 0x0E)
            self.assertEqual(port.word(), 0x0E)
        self.assertEqual(self.saved()["COM1"]["word"], 0x0E)

    def test_a_word_not_known_refuses_single_outputs_until_a_whole_word(self):
        with kavril.Port("COM1") as port:
            with self.assertRaises(kavril.KavrilError) as caught:
                port.on(1)
            self.assertEqual(caught.exception.reason, "word not known")
            self.assertIn("send a whole word first", caught.exception.hint)
            self.assertEqual(kavril.sim.outputs("COM1"), 0)
            port.send(0)
            self.assertEqual(port.on(1), "zarn: data transmitted 01")

    def test_the_word_the_tool_saved_is_the_one_switched_from(self):
        os.makedirs(os.path.dirname(self.state))
        with open(self.state, "w") as f:
            json.dump({"ports": {"COM1": {"word": 0x30, "report": "", "time": ""}}}, f)
        with kavril.Port("COM1") as port:
            self.assertEqual(port.on(1), "zarn: data transmitted 31")

    def test_the_outputs_times_are_kept_and_follow_the_change(self):
        os.makedirs(os.path.dirname(self.state))
        noon = "2027-01-05T12:00:00.000Z"
        with open(self.state, "w") as f:
            json.dump({"ports": {"COM1": {"word": 0x11, "report": "", "time": noon,
                                          "on_since": {"1": noon, "5": noon},
                                          "changed": {"1": noon, "5": noon, "8": noon}}}}, f)
        with kavril.Port("COM1") as port:
            port.off(1)
            port.on(2)
        with open(self.state) as f:
            saved = json.load(f)["ports"]["COM1"]
        self.assertEqual(saved["word"], 0x12)
        self.assertEqual(sorted(saved["on_since"]), ["2", "5"])
        self.assertEqual(saved["on_since"]["5"], noon, "an output the change left keeps its time")
        self.assertNotEqual(saved["on_since"]["2"], noon)
        self.assertEqual(saved["changed"]["8"], noon)
        self.assertNotEqual(saved["changed"]["1"], noon)

    def test_pulse_waits_and_ends_off(self):
        with kavril.Port("COM1") as port:
            port.send(0x01)
            self.assertEqual(port.pulse(3, 0.05), "zarn: data transmitted 01")
        self.assertEqual(kavril.sim.outputs("COM1"), 0x01)

    def test_a_change_waits_while_the_tool_holds_the_state_files_lock(self):
        with kavril.Port("COM1") as port:
            port.send(0)
            lock = os.open(self.state + ".lock", os.O_RDWR)
            fcntl.flock(lock, fcntl.LOCK_EX)
            threading.Timer(0.3, os.close, (lock,)).start()
            start = time.monotonic()
            port.on(2)
            self.assertGreaterEqual(time.monotonic() - start, 0.25)
        self.assertEqual(self.saved()["COM1"]["word"], 0x02)

    def test_absent_port_raises_with_the_librarys_reason(self):
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.Port("COM7")
        self.assertEqual(caught.exception.reason, "not available")
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.setcom("COM7", 1)
        self.assertEqual(caught.exception.report, "zarn: COM7 not available.")

    def test_values_and_outputs_out_of_range_are_refused_before_a_call(self):
        with kavril.Port("COM1", 4) as port:
            for value in (-1, 0x10, 1.5, None, True):
                with self.assertRaises(ValueError, msg=repr(value)):
                    port.send(value)
            port.send(0)
            for output in (0, 5, "pump", True):
                with self.assertRaises(ValueError, msg=repr(output)):
                    port.on(output)
            with self.assertRaises(ValueError):
                port.pulse(1, 0)
        self.assertEqual(kavril.sim.outputs("COM1"), 0)


if __name__ == "__main__":
    unittest.main()

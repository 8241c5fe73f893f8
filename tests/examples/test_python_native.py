"""The Python wrapper against the native libkavril.so, on what a machine without serial
hardware has: pseudo-terminals, files and missing paths. Run inside tools/private-dev."""

import os
import tempfile
import tty
import unittest

import kavril


class PythonNativeTest(unittest.TestCase):
    def test_the_native_library_is_loaded_and_has_no_simulated_boards(self):
        self.assertIsNone(kavril.sim)

    def test_no_port_and_no_kavril_port_is_refused_before_the_call(self):
        saved = os.environ.pop("KAVRIL_PORT", None)
        try:
            for port in (None, ""):
                with self.assertRaisesRegex(ValueError, "name a port"):
                    kavril.setcom(port, 1)
        finally:
            if saved is not None:
                os.environ["KAVRIL_PORT"] = saved

    def test_a_pseudo_terminal_raises_no_control_lines(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        try:
            name = os.ttyname(slave)
            with self.assertRaises(kavril.KavrilError) as caught:
                kavril.setcom(name, 0xA5)
            self.assertEqual(caught.exception.reason, "no control lines")
            self.assertEqual(caught.exception.report, "zarn: data transmitted A5")
            os.environ["KAVRIL_PORT"] = name
            with self.assertRaisesRegex(kavril.KavrilError, "no control lines"):
                kavril.setcom(value=1)
        finally:
            os.environ.pop("KAVRIL_PORT", None)
            os.close(master)
            os.close(slave)

    def test_what_is_no_serial_port_raises_its_reason(self):
        with tempfile.TemporaryDirectory() as folder:
            regular = os.path.join(folder, "file")
            with open(regular, "w") as f:
                f.write("kept")
            cases = [(regular, "not a serial port"), (folder, "not a serial port"),
                     ("/dev/null", "not a serial port"),
                     (os.path.join(folder, "missing"), "no such serial device"),
                     ("ttyUSB99", "no such serial device")]
            for port, reason in cases:
                with self.assertRaises(kavril.KavrilError, msg=port) as caught:
                    kavril.setcom(port, 1)
                self.assertEqual(caught.exception.reason, reason, port)
                self.assertEqual(caught.exception.report, "zarn: %s not available." % port)
            with open(regular) as f:
                self.assertEqual(f.read(), "kept", "the file was left as it was")


if __name__ == "__main__":
    unittest.main()

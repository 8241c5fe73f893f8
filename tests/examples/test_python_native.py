"""The Python wrapper against the native libkavril.so, on what a machine without serial
hardware has: pseudo-terminals, files and missing paths. Run inside tools/private-dev."""

import fcntl
import os
import tempfile
import threading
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

    def test_a_port_on_a_pseudo_terminal_is_not_opened_and_the_terminal_is_left_alone(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        try:
            name = os.ttyname(slave)
            with self.assertRaises(kavril.KavrilError) as caught:
                kavril.Port(name, 64)
            self.assertEqual(caught.exception.reason, "no control lines")
            self.assertIsNone(caught.exception.report)
            with open(name, "rb", buffering=0) as port:
                fcntl.flock(port, fcntl.LOCK_EX | fcntl.LOCK_NB)  # closed again, not held
        finally:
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

    def test_a_name_outside_ascii_is_the_path_as_the_file_system_spells_it(self):
        # /dev/shm is the private /dev's own tmpfs.
        with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
            port = os.path.join(folder, "\u00dcber")
            with open(port, "w"):
                pass
            with self.assertRaises(kavril.KavrilError) as caught:
                kavril.setcom(port, 1)
            self.assertEqual(caught.exception.reason, "not a serial port")
            self.assertEqual(caught.exception.report, "zarn: %s not available." % port)

    def test_threads_at_once_leak_no_descriptor_and_no_lock(self):
        master, slave = os.openpty()
        name = os.ttyname(slave)
        before = len(os.listdir("/proc/self/fd"))
        wrong = []

        def send():
            for _ in range(200):
                try:
                    kavril.setcom(name, 0xA5)
                    wrong.append("transmitted on a pty")
                except kavril.KavrilError as error:
                    if error.reason != "no control lines":
                        wrong.append(error.reason)

        threads = [threading.Thread(target=send) for _ in range(4)]
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(wrong, [])
            self.assertEqual(len(os.listdir("/proc/self/fd")), before, "a descriptor leaked")
            with open(name, "rb", buffering=0) as port:
                fcntl.flock(port, fcntl.LOCK_EX | fcntl.LOCK_NB)  # nobody holds it now
        finally:
            os.close(master)
            os.close(slave)


if __name__ == "__main__":
    unittest.main()

"""The Python wrapper over the native libkavril.so, with python itself run by kavril-supervise:
KAVRIL_PORT is a pty with a CD4094 on its lines, KAVRIL_SECOND_PORT one with two, KAVRIL_GONE_PORT
one whose adapter is gone from its first modem call on, KAVRIL_TIMING_OUT_PORT one whose first
line change times out. Their state files tell what the lines and register did."""

import errno
import fcntl
import os
import shutil
import tempfile
import termios
import threading
import unittest

import kavril
from supervised_ports import NOBODY, can_become_nobody, state

PORT = os.environ["KAVRIL_PORT"]
GONE_PORT = os.environ["KAVRIL_GONE_PORT"]
TIMING_OUT_PORT = os.environ["KAVRIL_TIMING_OUT_PORT"]
SECOND_PORT = os.environ["KAVRIL_SECOND_PORT"]


class NativeWrapperTest(unittest.TestCase):
    def setUp(self):
        self.before = state()

    def tearDown(self):
        now = state()
        self.assertEqual(now["opens"], now["closes"], "a port was left open")

    def changes_since_set_up(self):
        return state()["changes"] - self.before["changes"]

    def test_word_latches_on_the_register(self):
        self.assertEqual(kavril.setcom(PORT, 0xA5), "zarn: data transmitted A5")
        self.assertEqual(state()["outputs"], 0xA5)

    def test_no_port_means_kavril_port(self):
        self.assertEqual(kavril.setcom(None, 0x3C), "zarn: data transmitted 3C")
        self.assertEqual(state()["outputs"], 0x3C)

    def test_bits_zero_mean_eight_and_fewer_bits_shift_into_what_is_there(self):
        self.assertEqual(kavril.setcom(PORT, 0x81, 0), "zarn: data transmitted 81")
        self.assertEqual(state()["outputs"], 0x81)
        self.assertEqual(kavril.setcom(PORT, 0xC, 4), "zarn: data transmitted 0C")
        self.assertEqual(state()["outputs"], 0x1C)

    def test_each_failure_raises_its_reason_and_errno_and_changes_no_line(self):
        folder = tempfile.mkdtemp(dir="/dev/shm")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "file"), "w") as f:
            f.write("not a port\n")
        master, slave = os.openpty()  # a pty no one answers for
        plain = os.ttyname(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        settings = termios.tcgetattr(slave)
        rows = [
            ("a pty without lines", plain, "no control lines", errno.ENOTTY),
            ("an adapter that is gone", GONE_PORT, "went away during the call", errno.EIO),
            ("a line change that times out", TIMING_OUT_PORT, "line change failed",
             errno.ETIMEDOUT),
            ("/dev/null", "/dev/null", "not a serial port", errno.ENOTTY),
            ("a missing path", os.path.join(folder, "missing"), "no such serial device", errno.ENOENT),
            ("a regular file", os.path.join(folder, "file"), "not a serial port", errno.ENOTTY),
            ("a directory", folder, "not a serial port", errno.EISDIR),
        ]
        for behaviour, port, reason, number in rows:
            with self.subTest(behaviour):
                with self.assertRaises(kavril.KavrilError) as caught:
                    kavril.setcom(port, 0xA5)
                self.assertEqual(caught.exception.reason, reason)
                self.assertEqual(caught.exception.errno, number)
                self.assertEqual(caught.exception.port, port)
        self.assertEqual(self.changes_since_set_up(), 0)
        self.assertEqual(termios.tcgetattr(slave), settings, "the pty without lines was changed")
        for var in ("KAVRIL_GONE_PORT", "KAVRIL_TIMING_OUT_PORT"):
            port = state(var)
            self.assertEqual(port["opens"], port["closes"], var + " was left open")
        self.assertEqual(state("KAVRIL_TIMING_OUT_PORT")["outputs"], 0, "a strobe after the failure")

    def test_a_lock_held_elsewhere_is_in_use_by_another_program(self):
        holder = os.open(PORT, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with self.assertRaises(kavril.KavrilError) as caught:
                kavril.setcom(PORT, 0xA5)
        finally:
            os.close(holder)
        self.assertEqual(caught.exception.reason, "in use by another program")
        self.assertEqual(caught.exception.errno, errno.EWOULDBLOCK)
        self.assertEqual(self.changes_since_set_up(), 0)
        self.assertEqual(kavril.setcom(PORT, 0x42), "zarn: data transmitted 42")

    @unittest.skipUnless(can_become_nobody(), "needs real root for a second user")
    def test_a_port_the_user_may_not_open_is_permission_denied_with_the_dialout_hint(self):
        mode = os.stat(PORT).st_mode & 0o777
        os.chmod(PORT, 0o660)
        self.addCleanup(os.chmod, PORT, mode)
        readable, writable = os.pipe()
        pid = os.fork()
        if pid == 0:
            message = "no error"
            try:
                os.setgroups([])
                os.setresgid(NOBODY, NOBODY, NOBODY)
                os.setresuid(NOBODY, NOBODY, NOBODY)
                kavril.setcom(PORT, 0xA5)
            except kavril.KavrilError as e:
                message = "%s|%d|%s" % (e.reason, e.errno, e)
            except BaseException as e:  # anything else is told, not lost in the child
                message = repr(e)
            finally:
                os.write(writable, message.encode())
                os._exit(0)
        os.close(writable)
        with os.fdopen(readable) as f:
            message = f.read()
        os.waitpid(pid, 0)
        reason, number, text = (message.split("|") + ["", ""])[:3]
        self.assertEqual(reason, "permission denied", message)
        self.assertEqual(int(number), errno.EACCES)
        self.assertIn("dialout", text)
        self.assertEqual(self.changes_since_set_up(), 0)


class NativePortTest(unittest.TestCase):
    """kavril.Port over the port-handle entry: one open for many words."""

    def test_words_go_out_on_one_open_each_costing_only_its_line_changes(self):
        before = state()
        with kavril.Port(None, 8) as port:  # KAVRIL_PORT
            held = state()
            self.assertEqual(held["opens"] - before["opens"], 1)
            for word in (0xA5, 0x5A, 0x0F):
                changes = state()["changes"]
                self.assertEqual(port.send(word), "zarn: data transmitted %02X" % word)
                self.assertEqual(state()["outputs"], word)
                self.assertLessEqual(state()["changes"] - changes, 18)
            self.assertEqual(state()["opens"], held["opens"], "a word opened the port again")
        after = state()
        self.assertEqual(after["opens"], after["closes"])

    def test_a_held_port_is_in_use_for_setcom_until_it_is_closed(self):
        with kavril.Port(PORT) as port:
            with self.assertRaises(kavril.KavrilError) as caught:
                kavril.setcom(PORT, 0x42)
            self.assertEqual(caught.exception.reason, "in use by another program")
            port.send(0x24)
        self.assertEqual(kavril.setcom(PORT, 0x42), "zarn: data transmitted 42")

    def test_a_port_gone_at_the_open_raises_its_reason_without_a_report(self):
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.Port(GONE_PORT)
        self.assertEqual(caught.exception.reason, "went away during the call")
        self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertIsNone(caught.exception.report)
        gone = state("KAVRIL_GONE_PORT")
        self.assertEqual(gone["opens"], gone["closes"])

    def test_two_ports_on_two_threads_each_get_their_words(self):
        failures = []

        def send(name, bits, words):
            with kavril.Port(name, bits) as port:
                for word in words:
                    report = port.send(word)
                    if report != "zarn: data transmitted %02X" % word:
                        failures.append(report)

        rows = [(PORT, 8, range(0, 256, 5)), (SECOND_PORT, 16, range(0x100, 0x10000, 1297))]
        threads = [threading.Thread(target=send, args=row) for row in rows]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(state()["outputs"], 255)
        self.assertEqual(state("KAVRIL_SECOND_PORT")["outputs"], list(rows[1][2])[-1])


if __name__ == "__main__":
    unittest.main()

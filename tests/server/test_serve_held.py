"""The native kavril serve on supervised ptys, with python itself run by kavril-supervise inside
tools/private-dev: the server holds its port from start to stop (a second program is refused,
and a word costs no open), shows a port whose adapter went away as disconnected and takes the
adapter plugged in under the same name again by itself, and serves a port absent at start.

KAVRIL_PORT, KAVRIL_SPARE_PORT and KAVRIL_LATE_PORT have a CD4094 on their lines;
KAVRIL_GONE_PORT is an adapter pulled out at its 25th modem call (its second word: an open
reads the lines once, a word takes 18 calls). Their state files tell what the registers did.

usage: test_serve_held.py --kavril K --work DIR [unittest args]
"""

import argparse
import errno
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "native"))
from serve_process import Server, free_folder  # noqa: E402
from supervised_ports import NOBODY, can_become_nobody, state  # noqa: E402

ARGS = None


def open_as_nobody(path):
    """The errno an unprivileged program's open of `path` gets, 0 when it opens."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
        except OSError as e:
            code = e.errno
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def wait_until(check, timeout=10):
    """Polls check() until it gives something true; the timeout only guards against a hang."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("never happened")


def serve(*ports):
    args = []
    for port in ports:
        args += ["--port", port]
    return Server([ARGS.kavril], args + ["--no-socket"])


class HeldPorts(unittest.TestCase):
    def test_the_port_is_held_from_start_to_stop_and_a_second_program_is_refused(self):
        port = os.environ["KAVRIL_PORT"]
        name = os.path.basename(port)
        with serve(port) as server:
            status, answer = server.request("PUT", "/api/ports/" + name, {"word": 0xA5})
            self.assertEqual((status, answer["connected"]), (200, True), answer)
            self.assertEqual(state("KAVRIL_PORT")["outputs"], 0xA5)
            # Held: words cost no open of their own.
            opens = state("KAVRIL_PORT")["opens"]
            for word in (1, 2, 3):
                status, answer = server.request("PUT", "/api/ports/" + name, {"word": word})
                self.assertEqual(status, 200, answer)
            self.assertEqual(state("KAVRIL_PORT")["opens"], opens)
            self.assertEqual(state("KAVRIL_PORT")["outputs"], 3)

            other = subprocess.run([ARGS.kavril, "-p", port, "0xFF"], capture_output=True,
                                   text=True, timeout=60)
            self.assertNotEqual(other.returncode, 0, other.stdout)
            self.assertIn("in use by another program", other.stderr)
            if can_become_nobody():
                os.chmod(port, 0o666)
                self.assertEqual(open_as_nobody(port), errno.EBUSY)
            self.assertEqual(state("KAVRIL_PORT")["outputs"], 3, "the second program got through")
            self.assertEqual(server.stop(), 0)
        after = subprocess.run([ARGS.kavril, "-p", port, "0x42"], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertEqual(state("KAVRIL_PORT")["outputs"], 0x42)

    def test_a_port_that_went_away_is_disconnected_and_its_new_adapter_is_taken(self):
        folder = free_folder(ARGS.work)
        link = os.path.join(folder, "usb-relays")  # as under /dev/serial/by-id
        os.symlink(os.environ["KAVRIL_GONE_PORT"], link)
        with serve(link) as server:
            status, answer = server.request("PUT", "/api/ports/usb-relays", {"word": 0x0F})
            self.assertEqual(status, 200, answer)
            status, answer = server.request("PUT", "/api/ports/usb-relays", {"word": 0xF0})
            self.assertEqual(status, 503, answer)
            self.assertTrue(answer["reason"].startswith("went away during the call"), answer)
            self.assertEqual((answer["connected"], answer["uncertain"], answer["word"]),
                             (False, True, 0x0F))
            server.wait_for_line("usb-relays F0")

            # Plugged in again: the same name leads to another adapter, found by the server,
            # which sends it the word it has now: the last that went out, not the one that
            # failed.
            os.symlink(os.environ["KAVRIL_SPARE_PORT"], link + ".new")
            os.replace(link + ".new", link)
            back = wait_until(lambda: (lambda s: s if s["connected"] and not s["uncertain"]
                                       else None)(server.request("GET", "/api/ports/usb-relays")[1]))
            self.assertEqual(back["word"], 0x0F, back)
            server.wait_for_line("usb-relays is open again; sending it the current word")
            self.assertEqual(state("KAVRIL_SPARE_PORT")["outputs"], 0x0F)

            status, answer = server.request("PUT", "/api/ports/usb-relays", {"set": [4]})
            self.assertEqual(status, 200, answer)
            self.assertEqual((answer["word"], answer["uncertain"]), (0x1F, False))
            self.assertEqual(state("KAVRIL_SPARE_PORT")["outputs"], 0x1F)
            self.assertEqual(server.stop(), 0)

    def test_a_port_absent_at_start_is_served_once_it_is_there(self):
        folder = free_folder(ARGS.work)
        link = os.path.join(folder, "usb-late")
        with serve(link) as server:
            status, listed = server.request("GET", "/api/ports/usb-late")
            self.assertEqual((status, listed["connected"]), (200, False), listed)
            status, answer = server.request("PUT", "/api/ports/usb-late", {"word": 1})
            self.assertEqual(status, 503, answer)
            self.assertTrue(answer["reason"].startswith("no such serial device"), answer)

            os.symlink(os.environ["KAVRIL_LATE_PORT"], link)
            status, answer = server.request("PUT", "/api/ports/usb-late", {"word": 0x81})
            self.assertEqual((status, answer["connected"]), (200, True), answer)
            self.assertEqual(state("KAVRIL_LATE_PORT")["outputs"], 0x81)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)

#!/usr/bin/python3
"""A board build's kavril on supervised pseudo-terminals, under qemu-user.

usage: supervised.py --supervise KAVRIL_SUPERVISE --host-kavril KAVRIL --kavril LAUNCHER

Run inside tools/private-dev. The supervisor is the host build's own: it watches the
emulator, whose modem ioctls are real host calls. Each case runs the host's tool and the
board's on the same kind of port, and the board's must answer as the host's does: exit
status, report, reason and what reached the lines. Only where the emulator cannot make a
call may they differ: qemu-user has no TIOCSBRK and TIOCCBRK (it answers ENOSYS itself),
so a board's tool that gets there must say that a line change failed and latch nothing.
"""

import argparse
import re
import subprocess
import sys
import unittest

ARGS = None
SUMMARY = re.compile(r"^KAVRIL_PORT: calls (\d+) changes (\d+) opens (\d+) closes (\d+) "
                     r"outputs ([0-9A-F]{8})$", re.M)

# name, the supervisor's options, the programs (each the tool's arguments), whether the
# cycle reaches the strobe (the break calls).
CASES = [
    ("eight_bits_on_one_register", ["--port", "KAVRIL_PORT"], [["0xA5"]], True),
    ("thirty_two_bits_on_four_registers", ["--port", "KAVRIL_PORT:4"],
     [["-n", "32", "0xDEADBEEF"]], True),
    ("two_calls_in_one_session", ["--port", "KAVRIL_PORT:2"], [["0xA5"], ["-n", "4", "0xC"]],
     True),
    ("a_plain_pty_has_no_lines", ["--port", "KAVRIL_PORT", "--no-lines", "KAVRIL_PORT"],
     [["0xA5"]], False),
    ("gone_at_the_first_modem_call", ["--port", "KAVRIL_PORT", "--gone-at", "KAVRIL_PORT:1"],
     [["0xA5"]], False),
    ("no_such_device", [], [["-p", "/dev/ttyUSB7", "0xA5"]], False),
    ("not_a_serial_port", [], [["-p", "/dev/null", "0xA5"]], False),
]


def supervise(options, tool, programs):
    command = [ARGS.supervise, "--summary", "--timeout", "60"] + options + ["--"]
    for i, args in enumerate(programs):
        command += ([";"] if i else []) + [tool] + args
    run = subprocess.run(command, capture_output=True, text=True, timeout=240)
    return run.returncode, run.stdout, run.stderr


def describe(answer):
    status, out, err = answer
    return "exit status %d\n--- stdout\n%s--- stderr\n%s---" % (status, out, err)


class BoardToolOnSupervisedPty(unittest.TestCase):
    pass


def make_case(options, programs, strobes):
    def test(self):
        host = supervise(options, ARGS.host_kavril, programs)
        board = supervise(options, ARGS.kavril, programs)
        self.assertNotIn("timed out", host[2] + board[2])
        if board == host:
            return
        context = "host:\n%s\nboard:\n%s" % (describe(host), describe(board))
        self.assertTrue(strobes, "the board's tool answers otherwise than the host's\n" + context)
        # The emulator refused the strobe: the same report (the contract's), but the reason
        # said and the exit status saying it, and nothing latched.
        status, out, err = board
        self.assertEqual(status, 1, context)
        self.assertEqual(out, host[1], context)
        self.assertIn("line change failed (Function not implemented)", err, context)
        summaries = SUMMARY.findall(err)
        self.assertEqual(len(summaries), len(programs), context)
        for summary in summaries:
            self.assertEqual(summary[4], "00000000", "outputs latched\n" + context)
    return test


for name, options, programs, strobes in CASES:
    setattr(BoardToolOnSupervisedPty, "test_" + name, make_case(options, programs, strobes))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--supervise", required=True)
    parser.add_argument("--host-kavril", required=True)
    parser.add_argument("--kavril", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)

#!/usr/bin/python3
"""Runs a command and checks its exit status, standard output and standard error.

usage: expect.py --status N [--stdout TEXT] [--stdout-starts TEXT] [--stderr-has TEXT]
                 [--same-file GOT WANT] -- COMMAND [ARGS...]

Carriage returns are dropped first: Windows programs under Wine end their lines with CRLF.
"""

import argparse
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--stdout")
    parser.add_argument("--stdout-starts")
    parser.add_argument("--stderr-has")
    parser.add_argument("--stderr-empty", action="store_true")
    parser.add_argument("--same-file", nargs=2, metavar=("GOT", "WANT"))
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    run = subprocess.run(command, capture_output=True, timeout=240)
    out = run.stdout.decode("latin-1").replace("\r", "")
    err = run.stderr.decode("latin-1").replace("\r", "")

    failures = []
    if run.returncode != args.status:
        failures.append("exit status %d, expected %d" % (run.returncode, args.status))
    if args.stdout is not None and out != args.stdout:
        failures.append("standard output differs, expected:\n%s" % args.stdout)
    if args.stdout_starts is not None and not out.startswith(args.stdout_starts):
        failures.append("standard output does not start with %r" % args.stdout_starts)
    if args.stderr_has is not None and args.stderr_has not in err:
        failures.append("standard error lacks %r" % args.stderr_has)
    if args.stderr_empty and err:
        failures.append("standard error is not empty")
    if args.same_file:
        got, want = args.same_file
        with open(got, "rb") as a, open(want, "rb") as b:
            if a.read() != b.read():
                failures.append("%s differs from %s" % (got, want))

    if failures:
        sys.stdout.write("$ %s\n--- stdout\n%s--- stderr\n%s---\n" % (" ".join(command), out, err))
        sys.stdout.write("".join("FAILED: %s\n" % f for f in failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

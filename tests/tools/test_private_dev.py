"""tools/private-dev: what a command inside can reach, how it ends, and that the check refuses.

Device nodes are only ever looked at with stat and lstat; no test opens a tty.

usage: test_private_dev.py --private-dev P [unittest args]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
PLANT = "PRIVATE_DEV_PLANT_FOR_TEST"
SERIAL_NAME = re.compile(r"^(ttyS|ttyUSB|ttyACM|ttyAMA)\d+$")
PYTHON = "/usr/bin/python3"  # one that another user may run too
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def private_dev(*argv, env=None, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([ARGS.private_dev] + list(argv), env=env, text=True, timeout=30,
                          **kwargs)


def host_serial_names():
    """The serial ports of this machine, so the checks below name ones that really exist."""
    names = sorted(n for n in os.listdir("/dev") if SERIAL_NAME.match(n))
    return names or ["ttyS0"]


def processes_with(tag):
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if tag.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


# What a command inside reports about its world, as JSON.
PROBE = r"""
import json, os, subprocess, sys
pids = sorted((d for d in os.listdir("/proc") if d.isdigit()), key=int)
child = subprocess.Popen(["sleep", "5"])
# Until the child has gone through its exec, it still bears python's name.
for _ in range(500):
    with open("/proc/%d/status" % child.pid) as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    if status.get("Name") == "sleep":
        break
    os.sched_yield()
child.kill()
child.wait()
master, slave = os.openpty()
outside_pid, names = int(sys.argv[1]), sys.argv[2:]
paths = ["/dev/serial", "/dev/tty"]
for name in names:
    paths += ["/dev/" + name, "/proc/1/root/dev/" + name, "/proc/%d/root/dev/%s" % (outside_pid, name)]
print(json.dumps({
    "pids": pids,
    "self": os.readlink("/proc/self"),
    "pid": os.getpid(),
    "exe": os.readlink("/proc/self/exe"),
    "fds": sorted(os.listdir("/dev/fd")),
    "stdout_link": os.path.realpath("/dev/stdout") == os.path.realpath("/proc/self/fd/1"),
    "child": [status.get("Name"), status.get("PPid")],
    "pty": os.ttyname(slave),
    "reachable": [p for p in paths if os.path.lexists(p)],
}))
"""


class WhatTheCommandSees(unittest.TestCase):
    def probe(self, *prefix):
        names = host_serial_names()
        done = subprocess.run(prefix + (ARGS.private_dev, "--", PYTHON, "-c", PROBE,
                                        str(os.getpid())) + tuple(names),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def check_world(self, seen):
        # pid 1 is the wrapper's init, pid 2 the command; nothing of the outside.
        self.assertEqual(seen["pids"], ["1", "2"])
        self.assertEqual(seen["self"], "2")
        self.assertEqual(seen["pid"], 2)
        self.assertEqual(seen["exe"], os.path.realpath(PYTHON))
        self.assertTrue({"0", "1", "2"} <= set(seen["fds"]), seen["fds"])
        self.assertTrue(seen["stdout_link"])
        self.assertEqual(seen["child"], ["sleep", "2"])
        self.assertRegex(seen["pty"], r"^/dev/pts/\d+$")
        self.assertEqual(seen["reachable"], [])

    def test_no_process_and_no_serial_port_of_the_outside_is_in_reach(self):
        if not any(os.path.lexists("/dev/" + n) for n in host_serial_names()):
            self.skipTest("this machine has no serial port to hide")
        self.check_world(self.probe())

    def test_an_unprivileged_user_gets_the_same_world(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to become another user")
        self.check_world(self.probe(*NOBODY))

    def test_kvm_is_there_only_when_asked_for_and_nothing_else_comes_with_it(self):
        listing = "import os; print(' '.join(sorted(os.listdir('/dev'))))"
        plain = private_dev("--", PYTHON, "-c", listing)
        with_kvm = private_dev("--kvm", "--", PYTHON, "-c", listing)
        self.assertEqual((plain.returncode, with_kvm.returncode), (0, 0),
                         plain.stderr + with_kvm.stderr)
        self.assertNotIn("kvm", plain.stdout.split())
        expected = plain.stdout.split() + (["kvm"] if os.path.exists("/dev/kvm") else [])
        self.assertEqual(with_kvm.stdout.split(), sorted(expected))
        if os.path.exists("/dev/kvm"):
            number = ("import os; s = os.stat('/dev/kvm').st_rdev; "
                      "print(os.major(s), os.minor(s))")
            inside = private_dev("--kvm", "--", PYTHON, "-c", number)
            outside = os.stat("/dev/kvm").st_rdev
            self.assertEqual(inside.stdout.split(),
                             [str(os.major(outside)), str(os.minor(outside))])


class RefusesWhatItMustNotHandOn(unittest.TestCase):
    # name, what is planted, what the refusal must say, whether planting needs root
    ROWS = [
        ("a_link_named_like_a_serial_port", "ttyS0", "/dev/ttyS0: named like a serial port", False),
        ("a_serial_node_under_another_name", "console2=4:64", "/dev/console2: ", True),
        ("the_controlling_terminal", "tty=5:0", "reaches device 5:0", True),
        ("a_dev_serial_folder", "serial/by-id/usb-x-if00", "/dev/serial: named like a serial port",
         False),
        ("the_outside_proc", "hostproc", "processes outside are visible", False),
        ("the_kernel_devtmpfs_mounted_again", "devtmpfs",
         "/dev/shm: the kernel's devtmpfs (/) is mounted here", True),
    ]

    def run_marker(self, plant, *prefix):
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o777)
            marker = os.path.join(scratch, "ran")
            env = dict(os.environ)
            if plant:
                env[PLANT] = plant
            done = subprocess.run(list(prefix) + [ARGS.private_dev, "--", "touch", marker],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=30, cwd="/")
            return done, os.path.exists(marker)

    def test_without_a_plant_the_command_runs(self):
        done, ran = self.run_marker(None)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(ran)

    def test_each_planted_way_to_a_port_stops_the_command_and_says_where(self):
        for name, plant, says, needs_root in self.ROWS:
            with self.subTest(name):
                if needs_root and os.geteuid() != 0:
                    self.skipTest("planting %s needs root" % plant)
                done, ran = self.run_marker(plant)
                self.assertEqual(done.returncode, 125, done.stderr)
                self.assertIn("touch was not run: a serial device would be in its reach",
                              done.stderr)
                self.assertIn(says, done.stderr)
                self.assertIn("%s is set" % PLANT, done.stderr)
                self.assertFalse(ran)

    def test_the_outside_proc_shows_the_ports_through_proc_pid_root(self):
        if not os.path.lexists("/dev/" + host_serial_names()[0]):
            self.skipTest("this machine has no serial port")
        done, ran = self.run_marker("hostproc")
        self.assertRegex(done.stderr, r"/proc/\d+/root/dev: has (\S+ )*%s" % host_serial_names()[0])
        self.assertFalse(ran)

    def test_an_unprivileged_user_is_refused_too(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to become another user")
        done, ran = self.run_marker("ttyS0", *NOBODY)
        self.assertEqual(done.returncode, 125, done.stderr)
        self.assertIn("/dev/ttyS0: named like a serial port", done.stderr)
        self.assertFalse(ran)


class EndsAsTheCommandEnds(unittest.TestCase):
    # name, arguments, exit status (negative: died by that signal)
    ROWS = [
        ("exit_status_passed_on", ["--", "sh", "-c", "exit 3"], 3),
        ("without_the_dashes", ["sh", "-c", "exit 0"], 0),
        ("death_by_a_signal_passed_on", ["--", "sh", "-c", "kill -TERM $$"], -signal.SIGTERM),
        ("a_missing_command", ["--", "no-such-command-here"], 127),
        ("no_command_at_all", [], 2),
    ]

    def test_statuses(self):
        for name, argv, status in self.ROWS:
            with self.subTest(name):
                done = private_dev(*argv)
                self.assertEqual(done.returncode, status, done.stderr)

    def start(self, script):
        # The script says "up" once it is ready for what the test sends it.
        proc = subprocess.Popen([ARGS.private_dev, "--", "sh", "-c", script],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        self.assertEqual(proc.stdout.readline(), "up\n")
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def test_a_signal_to_the_wrapper_is_handed_on_to_the_command(self):
        # The trap answers only if the signal itself arrives, not a kill of the namespace.
        rows = [(signal.SIGTERM, "trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done", 7),
                (signal.SIGINT, "trap 'exit 8' INT; echo up; while :; do sleep 0.05; done", 8),
                (signal.SIGTERM, "echo up; exec sleep 100", -signal.SIGTERM),
                (signal.SIGINT, "echo up; exec sleep 100", -signal.SIGINT)]
        for sig, script, status in rows:
            with self.subTest("%s to: %s" % (signal.Signals(sig).name, script)):
                proc = self.start(script)
                start = time.monotonic()
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=5), status)
                self.assertLess(time.monotonic() - start, 3)

    def test_timeout_ends_a_long_command_on_time(self):
        start = time.monotonic()
        done = subprocess.run(["timeout", "1", ARGS.private_dev, "--", "sleep", "100"], timeout=30)
        self.assertEqual(done.returncode, 124)
        self.assertLess(time.monotonic() - start, 4)

    def test_killing_the_wrapper_leaves_nothing_running_inside(self):
        tag = "98%d.5" % os.getpid()
        proc = self.start("echo up; sleep %s & sleep %s & wait" % (tag, tag))
        for _ in range(100):
            if len(processes_with(tag)) >= 2:
                break
            time.sleep(0.02)
        proc.kill()
        proc.wait(timeout=10)
        for _ in range(100):
            if not processes_with(tag):
                break
            time.sleep(0.02)
        self.assertEqual(processes_with(tag), [])

    def test_orphans_are_reaped(self):
        # The inner shell leaves its sleep to the init, which must reap it once it ends.
        done = private_dev("--", "sh", "-c",
                           "sh -c 'sleep 0.1 &'; sleep 0.6; cat /proc/[0-9]*/stat")
        self.assertEqual(done.returncode, 0, done.stderr)
        states = {line.split()[0]: line.rsplit(")", 1)[1].split()[0]
                  for line in done.stdout.splitlines()}
        self.assertNotIn("Z", states.values(), done.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--private-dev", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.private_dev = os.path.abspath(ARGS.private_dev)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()

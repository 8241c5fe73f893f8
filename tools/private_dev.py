"""A private mount namespace whose /dev holds no serial device.

Every run that could reach a serial port goes through here: Wine would map
the machine's /dev/ttyS* to COM ports by itself, and the native build opens
whatever path it is given. Inside, /dev has only null, zero, full, random,
urandom and tty (bind mounts), the fd links, a fresh devpts for
pseudo-terminals and an empty /dev/shm.
"""

import ctypes
import os
import re
import shutil
import sys
import tempfile

DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")
DEV_LINKS = {
    "fd": "/proc/self/fd",
    "stdin": "/proc/self/fd/0",
    "stdout": "/proc/self/fd/1",
    "stderr": "/proc/self/fd/2",
    "ptmx": "pts/ptmx",
}
# Anything that is, or that Wine would turn into, a serial or printer port.
FORBIDDEN_DEV = re.compile(r"^(ttyS|ttyUSB|ttyACM|ttyAMA|rfcomm|lp)\d")

MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_NOSUID = 0x2
MS_NOEXEC = 0x8

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]


def die(msg, code=125, who="private-dev"):
    sys.stderr.write("%s: %s\n" % (who, msg))
    sys.exit(code)


def mount(src, target, fstype=None, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None
    if _libc.mount(enc(src), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (src, target, os.strerror(e)))


def build_dev():
    """Replace /dev (in this namespace only) by a minimal one; stop if it is not clean."""
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    stage = tempfile.mkdtemp(prefix="private-dev.")
    try:
        mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=64k")
        for node in DEV_NODES:
            path = os.path.join(stage, node)
            open(path, "w").close()
            # Bind mounts keep working in a user namespace, mknod does not.
            mount("/dev/" + node, path, None, MS_BIND)
        for name, target in DEV_LINKS.items():
            os.symlink(target, os.path.join(stage, name))
        os.mkdir(os.path.join(stage, "pts"))
        os.mkdir(os.path.join(stage, "shm"))
        mount(stage, "/dev", None, MS_MOVE)
    finally:
        os.rmdir(stage)
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620")
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID, "mode=1777")
    # /dev/serial/by-id and friends are gone with the old /dev; check what is left.
    bad = [n for n in os.listdir("/dev") if FORBIDDEN_DEV.match(n)]
    if bad or os.listdir("/dev/pts") != ["ptmx"]:
        die("private /dev is not clean: %s" % " ".join(bad or os.listdir("/dev/pts")))


def reexec_inside(script, argv):
    """Re-exec `script` with `argv` in a new mount namespace (same pid, no fork).

    Root stays really root, so a test can still drop to another user; anyone
    else gets a user namespace in which they are root.
    """
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    cmd = [unshare, "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        cmd[1:1] = ["--user", "--map-root-user"]
    cmd += ["--", sys.executable, os.path.abspath(script)] + argv
    try:
        os.execv(unshare, cmd)
    except OSError as e:
        die("cannot run unshare: %s" % e)


INNER = "--inner-namespace"
USAGE = "usage: private-dev [--] COMMAND [ARGS...]"


def main(script, argv):
    inside = argv[:1] == [INNER]
    if inside:
        argv = argv[1:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        sys.exit(0 if argv else 2)
    if not inside:
        reexec_inside(script, [INNER, "--"] + argv)
    build_dev()
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        die("cannot run %s: %s" % (argv[0], e.strerror), 127)

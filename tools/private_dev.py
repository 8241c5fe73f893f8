"""A private mount and PID namespace whose /dev holds no serial device.

Every run that could reach a serial port goes through here: Wine would map
the machine's /dev/ttyS* to COM ports by itself, and the native build opens
whatever path it is given. Inside, /dev has only null, zero, full, random
and urandom (bind mounts; with --kvm also kvm, the hypervisor, for a QEMU
guest whose ports are files), the fd links, a fresh devpts for pseudo-terminals
and an empty /dev/shm; /proc is the namespace's own, so no process outside
(and no /proc/PID/root of one) is in reach. A small init is pid 1: it passes
signals on to the command, reaps orphans and exits with the command's status.

Before the command starts, the init checks what the command will see and
refuses to run it if any serial device is in reach.
"""

import ctypes
import os
import re
import resource
import select
import signal
import stat
import sys
import tempfile
import traceback

DEV_NODES = ["null", "zero", "full", "random", "urandom"]
# --kvm: the hypervisor too (no serial device; a guest's ports are the guest's own).
KVM = "kvm"
DEV_LINKS = {
    "fd": "/proc/self/fd",
    "stdin": "/proc/self/fd/0",
    "stdout": "/proc/self/fd/1",
    "stderr": "/proc/self/fd/2",
    "ptmx": "pts/ptmx",
}
DEV_DIRS = ("pts", "shm")
PTMX = os.makedev(5, 2)
# Anything that is, or that Wine would turn into, a serial or printer port.
FORBIDDEN_DEV = re.compile(r"^(ttyS|ttyUSB|ttyACM|ttyAMA|rfcomm|lp)\d|^serial$")
# Signals a caller uses to stop the command; the init hands them on.
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
WAITED = set(FORWARDED) | {signal.SIGCHLD}
# A terminal sends its signals to the whole foreground group, command included.
SI_KERNEL = 0x80

# Test-only: what to put into the private /dev (or leave out) before the check,
# to prove that the check refuses. See tests/tools/test_private_dev.py.
PLANT = "PRIVATE_DEV_PLANT_FOR_TEST"

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
_libc.unshare.argtypes = [ctypes.c_int]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                        ctypes.c_ulong]

USAGE = "usage: private-dev [--kvm] [--] COMMAND [ARGS...]"


def die(msg, code=125, who="private-dev"):
    sys.stderr.write("%s: %s\n" % (who, msg))
    sys.exit(code)


def mount(src, target, fstype=None, flags=0, data=None):
    enc = lambda s: s.encode() if s is not None else None
    if _libc.mount(enc(src), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (src, target, os.strerror(e)))


def unshare(flags):
    if _libc.unshare(flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "unshare: %s" % os.strerror(e))


# ---------------------------------------------------------------- the private world

def build_dev():
    """Replace /dev (in this mount namespace only) by a minimal one."""
    stage = tempfile.mkdtemp(prefix="private-dev.")
    try:
        # nodev: a node made in here later opens nothing; the bind mounts keep their own flags.
        mount("tmpfs", stage, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755,size=64k")
        for node in DEV_NODES:
            path = os.path.join(stage, node)
            open(path, "w").close()
            # Bind mounts keep working in a user namespace, mknod does not.
            mount("/dev/" + node, path, None, MS_BIND)
        for name, target in DEV_LINKS.items():
            os.symlink(target, os.path.join(stage, name))
        for name in DEV_DIRS:
            os.mkdir(os.path.join(stage, name))
        # On top of the old /dev, which is then out of reach by any path.
        mount(stage, "/dev", None, MS_MOVE)
    finally:
        os.rmdir(stage)
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620")
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")


def plant_for_test(items):
    """Spoil the private /dev on purpose; only tests set PRIVATE_DEV_PLANT_FOR_TEST.

    NAME          a symlink /dev/NAME -> /dev/null
    NAME=MAJ:MIN  a character device node /dev/NAME
    devtmpfs      the kernel's devtmpfs mounted again, on /dev/shm
    hostproc      (handled by the caller) keep the outside's /proc
    """
    for item in items:
        if item == "hostproc":
            continue
        if item == "devtmpfs":
            mount("devtmpfs", "/dev/shm", "devtmpfs")
            continue
        name, _, number = item.partition("=")
        path = os.path.join("/dev", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if number:
            major, minor = (int(n) for n in number.split(":"))
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(major, minor))
        else:
            os.symlink("/dev/null", path)


def enter_private_world(plants):
    unshare(CLONE_NEWNS)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    cwd = os.getcwd()
    build_dev()
    if "hostproc" not in plants:
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    plant_for_test(plants)
    # A working directory inside the old /dev would still lead there.
    os.chdir(cwd)


# ---------------------------------------------------------------- the check

def at_most(n, lines):
    return lines[:n] + (["... and %d more" % (len(lines) - n)] if len(lines) > n else [])


def dev_problems(top, allowed_rdev):
    """Everything under top that is not what build_dev makes, one line each."""
    found = []
    expected = set(DEV_NODES) | set(DEV_LINKS) | set(DEV_DIRS)
    for dirpath, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            why = []
            if FORBIDDEN_DEV.match(name):
                why.append("named like a serial port")
            if dirpath == top and name not in expected:
                why.append("not one of the entries a private /dev has")
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(path)
                if DEV_LINKS.get(rel, target) != target:
                    why.append("links to %s" % target)
                elif rel not in DEV_LINKS:
                    try:
                        st = os.stat(path)
                    except OSError:
                        pass
            if (stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)) \
                    and st.st_rdev not in allowed_rdev:
                why.append("reaches device %d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
            if why:
                found.append("%s: %s" % (path, ", ".join(why)))
    return at_most(6, found)


def proc_problems():
    found = []
    me = str(os.getpid())
    if os.readlink("/proc/self") != me:
        found.append("/proc: not this namespace's own (/proc/self is %s, not %s)"
                     % (os.readlink("/proc/self"), me))
    pids = sorted((d for d in os.listdir("/proc") if d.isdigit()), key=int)
    outside = [p for p in pids if p != me]
    if outside:
        found.append("/proc: %d processes outside are visible (%s ...)"
                     % (len(outside), " ".join(outside[:5])))
    reached = []
    for pid in pids:
        try:
            names = os.listdir("/proc/%s/root/dev" % pid)
        except OSError:
            continue
        bad = sorted(n for n in names if FORBIDDEN_DEV.match(n))
        if bad:
            reached.append("/proc/%s/root/dev: has %s" % (pid, " ".join(bad[:4])))
    return found + at_most(3, reached)


def mount_problems():
    """The kernel's devtmpfs mounted anywhere but under the bind-mounted nodes."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields = left.split()
            mounts.append((fields[0], fields[1], fields[3], fields[4], right.split()[0]))
    point = {mid: where for mid, _, _, where, _ in mounts}
    covered = {parent for _, parent, _, where, _ in mounts if point.get(parent) == where}
    found = []
    for mid, _, root, where, fstype in mounts:
        node = root.lstrip("/")
        if fstype == "devtmpfs" and mid not in covered \
                and not (node in DEV_NODES and where == "/dev/" + node):
            found.append("%s: the kernel's devtmpfs (%s) is mounted here" % (where, root))
    return found


def problems(allowed_rdev):
    """What the command would find in reach that it must not, one line each."""
    return proc_problems() + mount_problems() + dev_problems("/dev", allowed_rdev)


# ---------------------------------------------------------------- init and its caller

def wait_status_words(status):
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return "exit %d" % os.waitstatus_to_exitcode(status)


def start_command(argv, mask):
    pid = os.fork()
    if pid:
        return pid
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        # Python ignores these; the command gets them as a shell would start it.
        for s in (signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(s, signal.SIG_DFL)
        os.execvp(argv[0], argv)
    except OSError as e:
        sys.stderr.write("private-dev: cannot run %s: %s\n" % (argv[0], e.strerror))
    os._exit(127)


def init(argv, mask):
    """pid 1 of the namespace: build, check, run the command; its wait status in words."""
    plants = os.environ.pop(PLANT, "").split()
    allowed_rdev = {os.stat("/dev/" + n).st_rdev for n in DEV_NODES} | {PTMX}
    try:
        enter_private_world(plants)
    except OSError as e:
        sys.stderr.write("private-dev: cannot build the private /dev: %s\n"
                         "hint: it needs root or user namespaces (unshare --user) to work\n" % e)
        return "exit 125"
    found = problems(allowed_rdev)
    if found:
        hint = ("%s is set: it is for tests only" % PLANT if plants
                else "fix tools/private_dev.py; never run the command without it")
        sys.stderr.write("private-dev: %s was not run: a serial device would be in its reach\n%s"
                         "hint: %s\n" % (argv[0], "".join("  %s\n" % p for p in found), hint))
        return "exit 125"
    command = start_command(argv, mask)
    while True:
        info = signal.sigwaitinfo(WAITED)
        if info.si_signo != signal.SIGCHLD:
            if info.si_code != SI_KERNEL:
                os.kill(command, info.si_signo)
            continue
        # Orphans end up here as well: reap them all, stop with the command.
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid == command:
                # The kernel ends whatever is left once pid 1 is gone.
                return wait_status_words(status)


def end_like(words):
    """Exit as the command did, dying by its signal if it died by one."""
    how, _, number = words.partition(" ")
    number = int(number)
    if how == "signal":
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
        os._exit(128 + number)
    os._exit(number)


def enter_namespaces():
    """A new PID namespace for the children; root stays really root.

    Root can then still drop to another user inside; anyone else gets a user
    namespace in which they are root.
    """
    uid, gid = os.geteuid(), os.getegid()
    flags = CLONE_NEWPID
    if uid != 0:
        flags |= CLONE_NEWUSER
    try:
        unshare(flags)
        if uid != 0:
            for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid),
                               ("gid_map", "0 %d 1" % gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
    except OSError as e:
        die("cannot make a namespace: %s\n"
            "hint: run as root, or allow user namespaces (sysctl user.max_user_namespaces)" % e)


def run(argv):
    """Run argv inside the private world and end as it ended; never returns."""
    sys.stdout.flush()
    sys.stderr.flush()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, WAITED)
    enter_namespaces()
    status_r, status_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(status_r)
        words = "exit 125"
        try:
            # Killed with us, so nothing inside outlives a killed caller.
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            gone = select.poll()
            gone.register(status_w, select.POLLOUT)
            if any(ev & select.POLLERR for _, ev in gone.poll(0)):
                os._exit(125)  # the caller is already gone
            words = init(argv, mask)
        except SystemExit as e:
            words = "exit %d" % (e.code if isinstance(e.code, int) else 125)
        except BaseException:
            traceback.print_exc()
        sys.stderr.flush()
        try:
            os.write(status_w, words.encode())
        except OSError:
            pass
        os._exit(0)
    os.close(status_w)
    while True:
        info = signal.sigwaitinfo(WAITED)
        if info.si_signo != signal.SIGCHLD:
            if info.si_code != SI_KERNEL:
                os.kill(child, info.si_signo)
            continue
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            break
    words = os.read(status_r, 64).decode()
    end_like(words or wait_status_words(status))


def main(argv):
    if argv[:1] == ["--kvm"]:
        argv = argv[1:]
        # Where the machine has none, the command finds none and does without.
        if os.path.exists("/dev/" + KVM):
            DEV_NODES.append(KVM)
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        sys.exit(0 if argv else 2)
    run(argv)

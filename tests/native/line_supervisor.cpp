/*
 * Runs a program under a seccomp filter that hands its modem-line ioctls and descriptor-ending
 * calls to this process, which answers the ioctls on registered ttys as a serial port wired to a
 * simulated register chain would. Run builds everything before the fork; the child loads the
 * filter and sends its listener back over a socket, and one poll loop then collects output, lets
 * Session answer notifications and waits for the exit. Session finds the port behind a descriptor
 * by device and inode and keeps the entry until a close or exit is seen. Line levels and chain
 * contents carry over between runs, while faults and call records start afresh.
 */
#include "line_supervisor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <utility>

extern char** environ;

namespace native {
namespace {

// Kernels from 6.6 on wake the two sides of a notification on one CPU when asked; older
// headers do not name it.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

// TIOCEXCL and TIOCNXCL are left out on purpose of this list: they reach the kernel, so the flag
// that Port::Exclusive reads is the tty's real one.
const unsigned long kModemRequests[] = {TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC, TIOCSBRK, TIOCCBRK};

// Monotonic, so that setting the wall clock during a run does not move its deadline.
int64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Break has no bit in a TIOCMGET answer, and the input lines are reported low.
int Bits(const Levels& lines) {
    return (lines.dtr ? TIOCM_DTR : 0) | (lines.rts ? TIOCM_RTS : 0);
}

// With tid 41 and "fd", descriptor 5 gives /proc/41/fd/5; a negative fd leaves the last part off.
std::string ProcPath(pid_t tid, const char* what, int fd = -1) {
    char path[64];
    if (fd < 0) {
        snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(tid), what);
    } else {
        snprintf(path, sizeof path, "/proc/%d/%s/%d", static_cast<int>(tid), what, fd);
    }
    return path;
}

// ioctl on the pty, plus close, close_range and exit_group, which end descriptors.
scmp_filter_ctx MakeFilter() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return nullptr;
    int failed = 0;
    // The kernel reads the request as an unsigned int, so only the low half must match.
    for (unsigned long request : kModemRequests) {
        // The descriptor is not compared, because a filter sees numbers and not the files behind
        // them. Modem calls on other ttys are therefore notified too, and PortOf sorts them out.
        failed |= seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                                   SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request));
    }
    failed |= seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(close), 0);
    failed |= seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(close_range), 0);
    failed |= seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(exit_group), 0);
    if (failed != 0) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

// The one data byte gives ReceiveFd a count of 1 to recognise, as 0 means that the other end has
// closed. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool SendFd(int socket, int fd) {
    char byte = 0;
    struct iovec data = {&byte, 1};
    // The buffer is accessed as a cmsghdr, so it needs that type's alignment, and CMSG_SPACE
    // counts the padding that CMSG_LEN below leaves out.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// Returns a descriptor the caller must close, or -1. A child that dies before sending closes its
// end of the socket, so recvmsg returns 0 here and does not hang.
int ReceiveFd(int socket) {
    char byte = 0;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Between fork and exec: only plain system calls, and nothing the filter would stop.
[[noreturn]] void ChildFails(const char* what) {
    // Saved first, since the calls below may change errno. _exit leaves alone the stdio buffers
    // and exit handlers copied from the test process.
    int error = errno;
    dprintf(2, "line supervisor: %s: %s\n", what, strerror(error));
    _exit(126);
}

// Filled in before the fork, so that the child builds no strings or vectors of its own: a heap
// lock held by another thread at the fork would stay locked in the child.
struct ChildSetup {
    int in, out, err, socket;
    scmp_filter_ctx filter;
    const RunOptions* options;
    char* const* argv;
    char* const* envp;
};

// The order matters: mounting needs privileges that the change of user gives up, and the filter
// comes last so that the setup calls before it are not notified.
[[noreturn]] void RunChild(const ChildSetup& setup) {
    // dup2 clears close-on-exec on the copies, so streams 0 to 2 survive the exec while the
    // originals do not. The sweep below only marks descriptors, because setup.socket is still
    // needed until then.
    if (dup2(setup.in, 0) < 0 || dup2(setup.out, 1) < 0 || dup2(setup.err, 2) < 0) {
        ChildFails("dup2");
    }
    // The program starts with its three streams alone, whatever the test process holds.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) ChildFails("close_range");
    const RunOptions& options = *setup.options;
    if (!options.sysfs.empty()) {
        // In a mount namespace of its own, the replaced /sys is seen by this program and its
        // children and goes away with them.
        if (unshare(CLONE_NEWNS) != 0) ChildFails("unshare");
        // Where mounts are shared, the bind below would otherwise spread back to the system's own
        // /sys.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ChildFails("making the mounts private");
        }
        if (mount(options.sysfs.c_str(), "/sys", nullptr, MS_BIND, nullptr) != 0) {
            ChildFails(options.sysfs.c_str());
        }
    }
    if (options.otherUser) {
        // Groups go before the user, since after setresuid the process may no longer change them.
        // Setting the real, effective and saved ids together leaves no old id to return to.
        if (setgroups(0, nullptr) != 0) ChildFails("setgroups");
        if (setresgid(options.gid, options.gid, options.gid) != 0) ChildFails("setresgid");
        if (setresuid(options.uid, options.uid, options.uid) != 0) ChildFails("setresuid");
    }
    // Without this the kernel refuses a filter from a process lacking CAP_SYS_ADMIN, which is the
    // usual case after the change of user.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFails("PR_SET_NO_NEW_PRIVS");
    if (seccomp_load(setup.filter) != 0) ChildFails("seccomp_load");
    // From here on a close or an exit would wait for the supervisor, which first needs this.
    int listener = seccomp_notify_fd(setup.filter);
    if (listener < 0 || !SendFd(setup.socket, listener)) ChildFails("sending the listener");
    // The listener and the socket are close-on-exec.
    execvpe(setup.argv[0], setup.argv, setup.envp);
    // Reached only when the exec failed. The supervisor can already receive the listener, so the
    // notified exit gets its answer and the run ends with status 126 and this message in its error
    // text.
    ChildFails(setup.argv[0]);
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra) {
            size_t eq = x.find('=');
            // The comparison includes the '=', so "PATH=/x" compares five characters and replaces
            // PATH but not PATHEXT. Entries of extra must have the form NAME=VALUE.
            if (entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings themselves, so the vector must outlive them unchanged. The
// closing null is what exec takes as the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int fds[2];
    // A failed pipe comes back as two -1 ends, which Run checks before it forks.
    if (pipe2(fds, O_CLOEXEC) != 0) return Pipe();
    return Pipe{fds[0], fds[1]};
}

// Resetting the variable makes a second call harmless, and it drops the descriptor from Run's next
// poll.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Appends what is there; false at the end of the stream.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    // One read for each wake-up: the pipes are blocking, so a second read on an empty one would
    // stall the loop, and with it a program waiting for an answer.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace

Pty::Pty(Pty&& other) noexcept : master(other.master), path(std::move(other.path)) {
    other.master = -1;
}

// After the swap the other object owns the old master and closes it when it is destroyed.
Pty& Pty::operator=(Pty&& other) noexcept {
    std::swap(master, other.master);
    std::swap(path, other.path);
    return *this;
}

Pty::~Pty() {
    if (master >= 0) close(master);
}

// Callers tell failure by the empty path. A master that was opened before a later step failed is
// closed by the destructor of pty.
Pty OpenPty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 ||
        ptsname_r(pty.master, name, sizeof name) != 0) {
        return Pty();
    }
    pty.path = name;
    return pty;
}

const char* RequestName(unsigned long request) {
    switch (request) {
    case TIOCMGET: return "TIOCMGET";
    case TIOCMSET: return "TIOCMSET";
    case TIOCMBIS: return "TIOCMBIS";
    case TIOCMBIC: return "TIOCMBIC";
    case TIOCSBRK: return "TIOCSBRK";
    case TIOCCBRK: return "TIOCCBRK";
    default: return "?";
    }
}

struct LineSupervisor::Port {
    explicit Port(int registers) : chain(registers) {}
    ~Port() {
        if (ownFd >= 0) close(ownFd);
        if (stateFd >= 0) close(stateFd);
    }

    // Device and inode identify the port whatever name it was opened by, so a symlink to the pty
    // leads to the same Port.
    dev_t dev = 0;
    ino_t ino = 0;
    int ownFd = -1;        // the supervisor's own descriptor, to ask for TIOCEXCL; none if watched
    bool watched = false;  // no port: its calls go on to the kernel
    Levels lines;
    sim::Cd4094Chain chain;
    int stateFd = -1;
    Fault fault;
    PortRun run;
    int descriptors = 0;  // the program's, open now

    // The flag belongs to the tty and not to a descriptor, so asking through ownFd shows what the
    // program set through its own.
    bool Exclusive() const {
        int exclusive = 0;
        return ownFd >= 0 && ioctl(ownFd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }

    // Fixed widths, so that each write covers the last one in place: truncating a file and
    // writing it again makes ext4 flush it at every close.
    void WriteState() const {
        if (stateFd < 0) return;
        char text[256];
        int n = snprintf(text, sizeof text,
                         "outputs %08X\ndtr %d\nrts %d\nbreak %d\ncalls %10zu\nchanges %10zu\n"
                         "opens %10d\ncloses %10d\n",
                         chain.Outputs(), lines.dtr, lines.rts, lines.brk, run.calls.size(),
                         run.changes.size(), run.opens, run.closes);
        if (pwrite(stateFd, text, static_cast<size_t>(n), 0) != n) perror("line supervisor: state");
    }
};

// One run: the listener and what is known about the program's processes and descriptors.
struct LineSupervisor::Session {
    std::vector<std::unique_ptr<Port>>& ports;
    int listener = -1;
    struct seccomp_notif_sizes sizes = {};
    struct seccomp_notif* req = nullptr;
    struct seccomp_notif_resp* resp = nullptr;
    std::map<pid_t, pid_t> processOf;           // thread id -> thread group id
    std::map<std::pair<pid_t, int>, int> held;  // (process, descriptor) -> port index
    uint64_t modemCalls = 0;                    // on every port, in the order they came

    explicit Session(std::vector<std::unique_ptr<Port>>& p) : ports(p) {
        // The running kernel's structures may be larger than the headers say, so HandleOne clears
        // them by these sizes. A null req tells Run that notifications cannot be used.
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0 ||
            seccomp_notify_alloc(&req, &resp) != 0) {
            req = nullptr;
            resp = nullptr;
        }
    }
    ~Session() {
        ReleaseAll();
        if (req != nullptr) seccomp_notify_free(req, resp);
        CloseFd(listener);
    }

    // What a killed program held is closed by the kernel, not by the program.
    void ReleaseAll() {
        while (!held.empty()) Release(held.begin(), false);
    }

    bool handling = false;  // a notification is being answered: its caller may vanish

    // Outside a notification there is no id to check, as when Run lists the descriptors at its
    // deadline. During one, the id stops being valid when the caller dies, after which its thread
    // id may be reused.
    bool Valid() const { return !handling || seccomp_notify_id_valid(listener, req->id) == 0; }

    // Threads share descriptors, so held is keyed by process: one thread may close what another
    // used. If the status file cannot be read, the thread id stands for the process.
    pid_t ProcessOf(pid_t tid) {
        auto found = processOf.find(tid);
        if (found != processOf.end()) return found->second;
        pid_t tgid = tid;
        if (FILE* status = fopen(ProcPath(tid, "status").c_str(), "re")) {
            char line[256];
            while (fgets(line, sizeof line, status) != nullptr) {
                if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
            }
            fclose(status);
        }
        processOf[tid] = tgid;
        return tgid;
    }

    // The port behind the program's descriptor `fd`, or -1. A port descriptor not seen before
    // is a new open: each one is seen here before it leaves by a notified close or exit.
    int PortOf(pid_t tid, int fd) {
        std::pair<pid_t, int> key(ProcessOf(tid), fd);
        auto found = held.find(key);
        // A known descriptor needs no look at /proc. This relies on Release having removed the
        // entry at the close; otherwise a number reused for another file would still lead to the
        // old port.
        if (found != held.end()) return found->second;
        struct stat status;
        // stat follows the link to the open file. A negative fd must stop here, since ProcPath
        // would drop it and name the fd directory instead.
        if (fd < 0 || stat(ProcPath(tid, "fd", fd).c_str(), &status) != 0) return -1;
        for (size_t i = 0; i < ports.size(); ++i) {
            Port& port = *ports[i];
            if (status.st_dev != port.dev || status.st_ino != port.ino) continue;
            if (!Valid()) return -1;  // the thread id may already name another process
            held[key] = static_cast<int>(i);
            ++port.run.opens;
            ++port.descriptors;
            port.WriteState();
            return static_cast<int>(i);
        }
        return -1;
    }

    void Release(std::map<std::pair<pid_t, int>, int>::iterator entry, bool closedByProgram) {
        // The port is looked up before the erase, which invalidates entry. When run.closes ends
        // below run.opens, the difference was left for the kernel to close.
        Port& port = *ports[entry->second];
        held.erase(entry);
        if (closedByProgram) ++port.run.closes;
        --port.descriptors;
        port.WriteState();
    }

    // Notes every port descriptor of the process, then releases those in [first, last].
    void ReleaseRange(pid_t tid, unsigned first, unsigned last, bool closedByProgram) {
        // A port that was opened but has made no modem call is not in held yet, and without this
        // scan its open would go uncounted.
        if (DIR* dir = opendir(ProcPath(tid, "fd").c_str())) {
            while (struct dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') PortOf(tid, atoi(entry->d_name));
            }
            closedir(dir);
        }
        pid_t tgid = ProcessOf(tid);
        // held is sorted by process and then descriptor, so the walk starts at this process's
        // lowest entry and stops at the next process. The following iterator is taken first
        // because Release erases the current one.
        for (auto it = held.lower_bound({tgid, 0}); it != held.end() && it->first.first == tgid;) {
            auto next = std::next(it);
            unsigned fd = static_cast<unsigned>(it->first.second);
            // With first 3 and last ~0u, descriptors 3 and up are released and 0 to 2 stay held.
            if (fd >= first && fd <= last) Release(it, closedByProgram);
            it = next;
        }
    }

    // The caller's int at `address`; 0 or the errno the call gets.
    int ReadInt(pid_t tid, uint64_t address, int* value) {
        struct iovec local = {value, sizeof *value};
        struct iovec remote = {reinterpret_cast<void*>(address), sizeof *value};
        // A null or unmapped address gives the program EFAULT, as a real ioctl would.
        if (process_vm_readv(tid, &local, 1, &remote, 1, 0) != sizeof *value) return EFAULT;
        // Checked after the read: had the caller died before it, the value might come from another
        // process that got its id.
        return Valid() ? 0 : ESRCH;
    }

    int WriteInt(pid_t tid, uint64_t address, int value) {
        // Checked before the write, unlike in ReadInt, because a write into the wrong process
        // could not be taken back.
        if (!Valid()) return ESRCH;
        struct iovec local = {&value, sizeof value};
        struct iovec remote = {reinterpret_cast<void*>(address), sizeof value};
        return process_vm_writev(tid, &local, 1, &remote, 1, 0) == sizeof value ? 0 : EFAULT;
    }

    void Drive(Port& port, unsigned long request, const Levels& next) {
        unsigned changed = (next.dtr != port.lines.dtr ? kDtr : 0u) |
                           (next.rts != port.lines.rts ? kRts : 0u) |
                           (next.brk != port.lines.brk ? kBreak : 0u);
        port.lines = next;
        port.chain.Drive(next.dtr, next.rts, next.brk);
        // Recorded even when changed is 0, so setting a line to the level it already has still
        // counts as a call. The outputs are those after the chain took the new levels.
        port.run.changes.push_back(LineChange{request, changed, next, port.chain.Outputs()});
    }

    // What a serial port with its lines would do; 0 or the errno.
    int Emulate(Port& port, unsigned long request, pid_t tid, uint64_t argument) {
        Levels next = port.lines;
        int bits = 0;
        switch (request) {
        // A read returns before Drive, so it appears in run.calls but not in run.changes.
        case TIOCMGET: return WriteInt(tid, argument, Bits(port.lines));
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
            if (int error = ReadInt(tid, argument, &bits)) return error;
            // TIOCMSET gives both lines new levels, the other two touch only the named ones. With
            // both high and bits holding TIOCM_RTS, TIOCMSET lowers DTR, TIOCMBIC lowers RTS and
            // TIOCMBIS changes nothing.
            if (request == TIOCMSET) {
                next.dtr = (bits & TIOCM_DTR) != 0;
                next.rts = (bits & TIOCM_RTS) != 0;
            } else {
                bool to = request == TIOCMBIS;
                if (bits & TIOCM_DTR) next.dtr = to;
                if (bits & TIOCM_RTS) next.rts = to;
            }
            break;
        case TIOCSBRK: next.brk = true; break;
        case TIOCCBRK: next.brk = false; break;
        default: return EINVAL;
        }
        if (!Valid()) return ESRCH;
        Drive(port, request, next);
        return 0;
    }

    void OnModemCall() {
        pid_t tid = static_cast<pid_t>(req->pid);
        int index = PortOf(tid, static_cast<int>(req->data.args[0]));
        if (index < 0) return;  // not a supervised port: the kernel answers
        Port& port = *ports[index];
        ModemCall call;
        call.request = req->data.args[1] & 0xFFFFFFFFu;
        call.order = ++modemCalls;
        // Counted from 1 for this port and run, failed calls included, which is the number a Fault
        // refers to. modemCalls runs across the ports, so that calls on two of them can be put in
        // order.
        int number = static_cast<int>(port.run.calls.size()) + 1;
        if (!port.watched && !port.Exclusive()) ++port.run.callsWithoutExclusive;
        // A port without lines keeps the continue flag set by HandleOne: its call is recorded and
        // the kernel gives the answer.
        if (port.fault.kind != Fault::kNoLines) {
            call.answered = true;
            const Fault& fault = port.fault;
            // With fault.call 3, kGoneAtCall fails calls 3, 4, 5 and so on, while kFailsAtCall
            // fails call 3 alone. A failed call skips Emulate, so no line moves.
            if ((fault.kind == Fault::kGoneAtCall && number >= fault.call) ||
                (fault.kind == Fault::kFailsAtCall && number == fault.call)) {
                call.error = fault.error;
            } else {
                call.error = Emulate(port, call.request, tid, req->data.args[2]);
            }
            // Clearing the continue flag makes the kernel skip the real ioctl and return this
            // result. The error goes in negated, and 0 means success.
            resp->flags = 0;
            resp->error = -call.error;
        }
        port.run.calls.push_back(call);
        port.WriteState();
    }

    void OnClose() {
        pid_t tid = static_cast<pid_t>(req->pid);
        // PortOf also records a descriptor that is first seen at its close, so its open is counted
        // before Release counts the close.
        if (PortOf(tid, static_cast<int>(req->data.args[0])) < 0) return;
        Release(held.find({ProcessOf(tid), static_cast<int>(req->data.args[0])}), true);
    }

    // Takes one notification and answers it; by default the call goes on as it was made.
    void HandleOne() {
        // The kernel refuses to fill in a structure that is not zeroed.
        memset(req, 0, sizes.seccomp_notif);
        if (seccomp_notify_receive(listener, req) != 0) return;  // its caller is gone
        handling = true;
        memset(resp, 0, sizes.seccomp_notif_resp);
        resp->id = req->id;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        pid_t tid = static_cast<pid_t>(req->pid);
        int nr = req->data.nr;
        if (nr == SCMP_SYS(ioctl)) {
            OnModemCall();
        } else if (nr == SCMP_SYS(close)) {
            OnClose();
        } else if (nr == SCMP_SYS(close_range)) {
            // With CLOSE_RANGE_CLOEXEC the call only marks descriptors and closes none, so they
            // stay held.
            if ((req->data.args[2] & CLOSE_RANGE_CLOEXEC) == 0) {
                ReleaseRange(tid, static_cast<unsigned>(req->data.args[0]),
                             static_cast<unsigned>(req->data.args[1]), true);
            }
        } else if (nr == SCMP_SYS(exit_group)) {
            // Whatever is still open now is closed by the kernel, not by the program.
            ReleaseRange(tid, 0, ~0u, false);
            // The id may later name a new process, which must not be given the old one's group.
            processOf.erase(tid);
        }
        seccomp_notify_respond(listener, resp);  // fails only when the caller is gone
        handling = false;
    }
};

// Defined here, where Port is complete, because ports_ owns its ports through unique_ptr.
LineSupervisor::LineSupervisor() = default;
LineSupervisor::~LineSupervisor() = default;

// The index returned is also the port's place in RunOptions::faults and RunResult::ports; -1 means
// the path could not be opened.
int LineSupervisor::AddPort(const std::string& path, int registers) {
    auto port = std::make_unique<Port>(registers);
    port->ownFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (port->ownFd < 0 || fstat(port->ownFd, &status) != 0) return -1;
    port->dev = status.st_dev;
    port->ino = status.st_ino;
    ports_.push_back(std::move(port));
    return static_cast<int>(ports_.size()) - 1;
}

int LineSupervisor::Watch(const std::string& path) {
    // The chain is a placeholder, as a watched port's calls are not emulated. The path is only
    // looked up with stat and not opened, so ownFd stays -1.
    auto port = std::make_unique<Port>(1);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return -1;
    port->dev = status.st_dev;
    port->ino = status.st_ino;
    port->watched = true;
    ports_.push_back(std::move(port));
    return static_cast<int>(ports_.size()) - 1;
}

bool LineSupervisor::WriteStateTo(int port, const std::string& path) {
    Port& p = *ports_.at(port);
    if (p.stateFd >= 0) close(p.stateFd);
    p.stateFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Written at once, so the file has contents before the first run.
    p.WriteState();
    return p.stateFd >= 0;
}

Levels LineSupervisor::LinesOf(int port) const {
    return ports_.at(port)->lines;
}

// The ports are held by pointer, so the reference stays good when a later AddPort makes ports_
// grow.
const sim::Cd4094Chain& LineSupervisor::ChainOf(int port) const {
    return ports_.at(port)->chain;
}

RunResult LineSupervisor::Run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    for (size_t i = 0; i < ports_.size(); ++i) {
        // Only the record is replaced: lines and chain keep the levels the last run left, as a
        // real port's hardware would.
        ports_[i]->run = PortRun();
        ports_[i]->fault = ports_[i]->watched          ? Fault::NoLines()
                           : i < options.faults.size() ? options.faults[i]
                                                       : Fault();
        ports_[i]->WriteState();
    }
    // Every return goes through here, so a failed start also yields one PortRun for each port. The
    // exclusive flag is read now to show what the program left behind.
    auto finish = [&](const char* failure) {
        if (failure != nullptr) result.err += std::string("line supervisor: ") + failure + "\n";
        for (const auto& port : ports_) {
            port->run.leftExclusive = port->Exclusive();
            result.ports.push_back(port->run);
        }
        return result;
    };
    if (argv.empty()) return finish("nothing to run");

    Session session(ports_);
    scmp_filter_ctx filter = MakeFilter();
    if (session.req == nullptr || filter == nullptr) {
        if (filter != nullptr) seccomp_release(filter);
        return finish("no seccomp user notification here");
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = Environment(options.env);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    Pipe out = MakePipe();
    Pipe err = MakePipe();
    // Standard input is the run's input and then its end; not /dev/null, which may be watched.
    Pipe input = MakePipe();
    // The input is written before a reader exists, so it must fit in the pipe's buffer.
    // Non-blocking mode makes a larger one come up short instead of hanging; the read end is then
    // closed, in becomes -1, and the run ends as a failed start.
    if (input.write >= 0 && !options.input.empty() &&
        (fcntl(input.write, F_SETFL, O_NONBLOCK) != 0 ||
         write(input.write, options.input.data(), options.input.size()) !=
             static_cast<ssize_t>(options.input.size()))) {
        CloseFd(input.read);
    }
    CloseFd(input.write);
    int in = input.read;
    int sockets[2] = {-1, -1};
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets);
    pid_t pid = -1;
    // If a pipe or the socket is missing, pid stays -1 and the cleanup below treats it like a
    // failed fork.
    if (out.read >= 0 && err.read >= 0 && in >= 0 && sockets[0] >= 0) pid = fork();
    if (pid == 0) {
        RunChild(ChildSetup{in, out.write, err.write, sockets[1], filter, &options, argp.data(),
                            envp.data()});
    }
    seccomp_release(filter);
    // The parent must give up its copies of the child's ends: while it held a write end, the
    // stream would not end and the loop below would wait until the deadline.
    CloseFd(out.write);
    CloseFd(err.write);
    CloseFd(in);
    CloseFd(sockets[1]);
    // A pidfd turns the exit into one more descriptor to poll, so no signal handler is needed in
    // the test process.
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd < 0) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CloseFd(out.read);
        CloseFd(err.read);
        CloseFd(sockets[0]);
        return finish("cannot start the program");
    }

    int64_t deadline = NowMs() + options.timeoutMs;
    bool exited = false;
    int status = 0;
    // Output may still be in the pipes after the exit, so the loop also waits for both streams to
    // end.
    while (!exited || out.read >= 0 || err.read >= 0) {
        int64_t now = NowMs();
        if (now >= deadline) {
            // The first deadline kills the program and allows 2000 ms more, the second gives up.
            // With a timeout of 5000 the kill comes at about 5000 ms and the loop ends by about
            // 7000.
            if (exited || result.timedOut) break;      // something else holds the pipes
            // This has to come before the kill, after which /proc no longer lists the descriptors.
            session.ReleaseRange(pid, 0, ~0u, false);  // what it holds now, the kill closes
            kill(pid, SIGKILL);
            result.timedOut = true;
            deadline = now + 2000;
        }
        struct pollfd fds[5];
        int n = 0;
        // Pointers to the variables, so that a branch below can tell which descriptor woke up and
        // reset it in place. Each branch closes only its own, which keeps the rest of this round's
        // list good.
        int* watched[5];
        for (int* fd : {&sockets[0], &session.listener, &out.read, &err.read, &pidfd}) {
            if (*fd < 0) continue;
            fds[n] = pollfd{*fd, POLLIN, 0};
            watched[n++] = fd;
        }
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(deadline - now)) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int* fd = watched[i];
            if (fd == &sockets[0]) {
                // If the child failed before sending, this is -1 and the loop goes on without a
                // listener, collecting its message and exit.
                session.listener = ReceiveFd(sockets[0]);
                CloseFd(sockets[0]);
                if (session.listener >= 0) {
                    // Five times faster where it is known; older kernels answer EINVAL.
                    ioctl(session.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS,
                          SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
                }
            } else if (fd == &session.listener) {
                // Waiting notifications are answered before a hang-up is acted on, so no caller is
                // left blocked.
                if (fds[i].revents & POLLIN) {
                    session.HandleOne();
                } else {
                    CloseFd(session.listener);  // no process uses the filter any more
                }
            } else if (fd == &pidfd) {
                // The pidfd becomes readable when the program has ended, so this wait does not
                // block.
                waitpid(pid, &status, 0);
                exited = true;
                CloseFd(pidfd);
            } else if (!Drain(*fd, fd == &out.read ? result.out : result.err)) {
                CloseFd(*fd);
            }
        }
    }
    // Only the second deadline leads here with the program not yet reaped, and waiting for it
    // keeps it from staying a zombie.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    CloseFd(out.read);
    CloseFd(err.read);
    CloseFd(sockets[0]);
    CloseFd(pidfd);
    // A program killed at the deadline gives 128 + 9 = 137; one that exits with 3 gives 3.
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // A program killed by a signal made no exit_group call, so entries may remain. Releasing them
    // now brings the state files up to date before the results are copied.
    session.ReleaseAll();
    return finish(nullptr);
}

}  // namespace native

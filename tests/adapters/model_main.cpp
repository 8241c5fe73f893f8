// The guest's chip model (static, no libraries in the initramfs).
//   adapter-model serve CHIP TTY LOG SOCKET   plugs CHIP in and answers its driver until "quit"
//   adapter-model ctl SOCKET COMMAND...       sends one command to it and prints the answer
// Commands: "mark N" (a case starts; answers the latched outputs), "stop-at K" (stop whoever
// holds TTY, or the chip's USB device, at the K-th modem line request or bulk write of pin
// states from now on), "wait-stopped", "resume", "unplug-at K" (at the K-th such request, stop
// the holder, unplug, wait until TTY is gone, let it go on; pin states cut off halfway: the
// chip loses its power mid-word), "unplug" (now, between words: waits until TTY is gone),
// "replug", "quit". LOG gets one line for every request,
// byte, line change and command, with microseconds since the start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chip_model.h"
#include "gadget.h"

namespace adapters {
namespace {

// Plays a USB serial chip for the kernel's own driver and takes test commands over a Unix socket.
// The main thread polls ep0, the listener and the clients; a second thread reads the bulk OUT
// endpoint. Both pass what they read to the chip model, which drives the UART lines, and each line
// change comes back through a callback into the log. One mutex covers that shared work and is
// released before any step that stops processes or waits, because those steps lock it again to
// log. The ctl mode is a small client that sends one command and prints one answer line.
int64_t Micros() {
    static timespec start = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - start.tv_sec) * 1000000LL + (t.tv_nsec - start.tv_nsec) / 1000;
}

// Two uppercase digits per byte, so {0x0A, 0xFF} gives "0AFF". Empty input gives "-", which keeps
// the field present in a log line split at spaces.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[4];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text.empty() ? "-" : text;
}

class Server {
public:
    // The order matters: the log and the change callback exist before anything can move a line,
    // the gadget takes its identity from the chip, and plugging in comes last because the host may
    // start enumerating from then on. An unknown chip throws before a file or socket is created.
    Server(const std::string& chip, const std::string& tty, const std::string& log,
           const std::string& socket)
        : chip_(MakeChip(chip)), tty_(tty) {
        if (!chip_) throw std::runtime_error("no chip model " + chip);
        log_ = fopen(log.c_str(), "w");
        if (log_ == nullptr) throw std::runtime_error("cannot write " + log);
        // Line buffering puts each finished line into the file at once, so a test can read the log
        // while the model still runs.
        setvbuf(log_, nullptr, _IOLBF, 0);
        // Takes no lock: the calls that move the lines are made with mutex_ held, and std::mutex
        // cannot be locked twice by one thread. The entry carries the time of the change itself,
        // which may be earlier than that of the line logged before it.
        lines_.OnChange([this](const LineEvent& e) {
            Log(e.micros, "lines %d %d %d %02X %s", e.levels.dtr, e.levels.rts, e.levels.strobe,
                e.outputs, e.cause.c_str());
        });
        listener_ = socket_fd(socket);
        gadget_ = std::make_unique<Gadget>(chip_->Id(), "/tmp/ffs");
        Log(Micros(), "chip %s %s %s %04x:%04x bcdDevice %04x", chip_->Id().name.c_str(),
            chip_->Id().driver.c_str(), chip_->Id().chip.c_str(), chip_->Id().vendor,
            chip_->Id().product, chip_->Id().bcdDevice);
        gadget_->Plug();
    }

    // Serves until a quit command sets quit_, then takes things down in order: unplug, wake and
    // join the reader, destroy the gadget.
    void Run() {
        std::thread reader(&Server::ReadBulkOut, this);
        while (!quit_) {
            // Rebuilt on every turn because clients come and go. Slots 0 and 1 are fixed; clients
            // start at 2.
            std::vector<pollfd> fds = {{gadget_->Ep0(), POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int client : clients_) fds.push_back({client, POLLIN, 0});
            int64_t due = lines_.NextTransition();
            // Microseconds to poll's milliseconds, plus one so that it wakes after the transition
            // and not just before: 2500 us ahead gives 3 ms. An overdue transition can make this
            // negative, which poll would take as "wait forever", hence the clamp to 0 below. With
            // nothing due, the loop still turns every 50 ms.
            int timeout = due < 0 ? 50 : static_cast<int>((due - Micros()) / 1000 + 1);
            // An interrupted poll is no error: revents are still the zeros set above, so that turn
            // only advances the lines.
            if (poll(fds.data(), fds.size(), timeout < 0 ? 0 : timeout) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + strerror(errno));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                lines_.Advance(Micros());
            }
            if (fds[0].revents & POLLIN) Ep0Events();
            if (fds[1].revents & POLLIN) {
                int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) clients_.push_back(client);
            }
            // Walks the polled snapshot and not clients_, since Command may erase from that
            // vector. A client accepted just above is polled from the next turn on.
            for (size_t k = 2; k < fds.size(); ++k)
                if (fds[k].revents & (POLLIN | POLLHUP)) Command(fds[k].fd);
        }
        // The reader blocks in its endpoint until a signal breaks the wait; the function's
        // mount goes only once its files are closed.
        gadget_->Unplug();
        pthread_kill(reader.native_handle(), SIGUSR1);
        reader.join();
        gadget_.reset();
        Log(Micros(), "quit");
    }

private:
    static int socket_fd(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // A socket file left from an earlier run would make bind fail.
        unlink(path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
        return fd;
    }

    // Writes "chip micros text"; text beyond 511 characters is cut. While the reader thread runs,
    // the caller must hold mutex_. The format attribute counts the hidden this as argument 1,
    // hence 3 and 4.
    void Log(int64_t micros, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        fprintf(log_, "%s %lld %s\n", chip_->Id().name.c_str(), static_cast<long long>(micros), text);
    }

    // Body of the reader thread. A failed read is retried every 2 ms, which carries the thread
    // across unplug and replug without reopening the endpoint.
    void ReadBulkOut() {
        int fd = gadget_->OpenBulkOut();
        std::vector<uint8_t> buffer(4096);
        while (!quit_) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                // Not configured yet, or unplugged: wait for the next configuration.
                if (!quit_) usleep(2000);
                continue;
            }
            std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
            std::unique_lock<std::mutex> hold(mutex_);
            int64_t now = Micros();
            Log(now, "bulk %zd %s baud %.1f", n, Hex(bytes).c_str(), lines_.Baud());
            ChipModel::Bulk bulk = chip_->BulkOut(bytes, lines_, now);
            // Transfers that hold no pin states do not count towards stop-at or unplug-at.
            if (bulk.pinStates == 0) continue;
            Log(now, "pins %zu period %.2f", bulk.pinStates, bulk.periodMicros);
            // Zero means disarmed. After "stop-at 3" the count goes 2, 1, 0 and only the third
            // request gives true; the test for > 0 then keeps it from counting on. Control counts
            // the same variables down for modem line requests.
            bool stopHere = stopAt_ > 0 && --stopAt_ == 0;
            bool unplugHere = unplugAt_ > 0 && --unplugAt_ == 0;
            if (unplugHere) {
                // Half the word reaches the pins before the power goes.
                size_t half = bulk.pinStates / 2;
                // The half period keeps the cut away from a state's own due time, where rounding
                // would decide. With 16 states of 10 us, half is 8 and the lines advance to 75 us
                // after now.
                lines_.Advance(now + static_cast<int64_t>(bulk.periodMicros * (half - 0.5)));
                // Logged before DropClocked, which would bring the pending count to 0.
                Log(Micros(), "cut %zu of %zu pin states", lines_.ClockedPending(), bulk.pinStates);
                lines_.DropClocked();
                unplugging_ = true;
            }
            // StopHolders, WaitTtyGone and Resume lock mutex_ themselves, so holding on to it here
            // would deadlock.
            hold.unlock();
            if (stopHere || unplugHere) StopHolders();
            // Waiters are answered before the unplug, because UnplugUnderHolder ends in Resume,
            // which empties the list of stopped processes they are sent.
            if (stopHere) AnswerWaiters();
            if (unplugHere) UnplugUnderHolder();
            unplugging_ = false;
        }
        close(fd);
    }

    void Ep0Events() {
        usb_functionfs_event events[4];
        ssize_t n = read(gadget_->Ep0(), events, sizeof events);
        if (n < 0) return;
        static const char* const kNames[] = {"bind", "unbind", "enable", "disable", "setup",
                                             "suspend", "resume"};
        // One read can return several events, up to the four that fit. They are handled in order,
        // and a setup goes to Control without the lock, which Control takes itself.
        for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof events[0]); ++k) {
            const usb_functionfs_event& e = events[k];
            if (e.type == FUNCTIONFS_SETUP) {
                Control(e.u.setup);
            } else {
                std::lock_guard<std::mutex> hold(mutex_);
                Log(Micros(), "event %s", e.type < 7 ? kNames[e.type] : "unknown");
            }
        }
    }

    void Control(const usb_ctrlrequest& request) {
        // A request that comes while the chip loses its power is never answered.
        while (unplugging_) usleep(1000);
        // The 16-bit fields of a setup packet are little-endian on the bus, whatever the CPU uses.
        Setup s{request.bRequestType, request.bRequest, le16toh(request.wValue),
                le16toh(request.wIndex), le16toh(request.wLength)};
        int ep0 = gadget_->Ep0();
        std::vector<uint8_t> out;
        if (!s.In() && s.length > 0) {
            // Reading the data stage also acknowledges it.
            out.resize(s.length);
            ssize_t n = read(ep0, out.data(), out.size());
            out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        }
        std::unique_lock<std::mutex> hold(mutex_);
        int64_t now = Micros();
        Answer a = chip_->Control(s, out, lines_, now);
        // The host asked for at most wLength bytes, so a longer answer is cut to that.
        if (a.data.size() > s.length) a.data.resize(s.length);
        bool stopHere = false, unplugHere = false;
        if (a.modemLines) {
            stopHere = stopAt_ > 0 && --stopAt_ == 0;
            unplugHere = unplugAt_ > 0 && --unplugAt_ == 0;
        }
        Log(now, "setup %02X %02X %04X %04X %u %s -> %s%s", s.requestType, s.request, s.value,
            s.index, s.length, s.In() ? "-" : Hex(out).c_str(),
            a.stall ? "stall" : s.In() ? ("in " + Hex(a.data)).c_str() : "ack",
            a.modemLines ? " modem" : "");
        // Compares with the count seen last, so a change is noted once and not again on each later
        // request.
        if (lines_.FrameChangesMidByte() != frameChanges_) {
            frameChanges_ = lines_.FrameChangesMidByte();
            Log(now, "note the frame changed while a byte was going out");
        }
        hold.unlock();

        // The holder stops as this request returns to it, before it can make another.
        if (stopHere || unplugHere) StopHolders();
        // FunctionFS stalls a request when ep0 is used against its direction: a read for an IN
        // request, a write for an OUT one. Otherwise IN is answered by writing the data, and OUT
        // without data is acknowledged by an empty read; OUT with data was acknowledged when its
        // data was read above.
        if (a.stall) {
            if (s.In()) (void)!read(ep0, nullptr, 0);
            else (void)!write(ep0, nullptr, 0);
        } else if (s.In()) {
            (void)!write(ep0, a.data.data(), a.data.size());
        } else if (s.length == 0) {
            (void)!read(ep0, nullptr, 0);
        }
        // Only after the status has gone out, so the request completes before the device
        // disappears.
        if (stopHere) AnswerWaiters();
        if (unplugHere) UnplugUnderHolder();
    }

    // Whoever has the tty open, from /proc.
    std::vector<pid_t> Holders() const {
        std::vector<pid_t> pids;
        DIR* proc = opendir("/proc");
        while (proc != nullptr) {
            dirent* entry = readdir(proc);
            if (entry == nullptr) break;
            pid_t pid = atoi(entry->d_name);
            // atoi gives 0 for the entries of /proc that are not processes. The model leaves
            // itself out, or it would stop itself.
            if (pid <= 0 || pid == getpid()) continue;
            std::string fds = std::string("/proc/") + entry->d_name + "/fd";
            DIR* dir = opendir(fds.c_str());
            bool holds = false;
            while (dir != nullptr && !holds) {
                dirent* fd = readdir(dir);
                if (fd == nullptr) break;
                char target[256];
                ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
                // readlink adds no terminating NUL, so the length comes from its result. A
                // failure, as on "." and "..", gives an empty path.
                std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
                // A program of libusb holds the chip's device node, not the tty.
                holds = path == tty_ || path.compare(0, 13, "/dev/bus/usb/") == 0;
            }
            if (dir != nullptr) closedir(dir);
            if (holds) pids.push_back(pid);
        }
        if (proc != nullptr) closedir(proc);
        return pids;
    }

    // Call without mutex_, which is taken here just for the log. SIGSTOP cannot be caught or
    // ignored, and the pids stay in stopped_ for AnswerWaiters and Resume.
    void StopHolders() {
        stopped_ = Holders();
        std::string list;
        for (pid_t pid : stopped_) {
            kill(pid, SIGSTOP);
            list += " " + std::to_string(pid);
        }
        std::lock_guard<std::mutex> hold(mutex_);
        Log(Micros(), "stopped%s", list.empty() ? " none" : list.c_str());
    }

    void Resume() {
        for (pid_t pid : stopped_) kill(pid, SIGCONT);
        std::lock_guard<std::mutex> hold(mutex_);
        Log(Micros(), "resumed %zu", stopped_.size());
        stopped_.clear();
    }

    // The tty goes once the driver has let go of it, after its hangup.
    bool WaitTtyGone() {
        struct stat status;
        int waited = 0;
        // Each 2000 us sleep adds 2, so waited is in milliseconds and the wait ends after about 5
        // seconds. The result then is false and the log says "still there".
        while (stat(tty_.c_str(), &status) == 0 && waited < 5000) {
            usleep(2000);
            waited += 2;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        Log(Micros(), "unplugged %s %s", tty_.c_str(), waited < 5000 ? "gone" : "still there");
        return waited < 5000;
    }

    // The holder goes on only when the tty has gone or the wait has run out, so it does not run
    // while the device is being removed.
    void UnplugUnderHolder() {
        gadget_->Unplug();
        WaitTtyGone();
        Resume();
    }

    // The newline marks the end of an answer, which is where Ctl stops reading.
    void Reply(int client, const std::string& text) {
        std::string line = text + "\n";
        (void)!write(client, line.data(), line.size());
    }

    void AnswerWaiters() {
        std::string list;
        for (pid_t pid : stopped_) list += " " + std::to_string(pid);
        for (int client : waiters_) Reply(client, "stopped" + list);
        waiters_.clear();
    }

    void Command(int client) {
        char buffer[256];
        ssize_t n = read(client, buffer, sizeof buffer - 1);
        // End of stream or an error: the descriptor is closed and also leaves clients_, or the
        // next poll would be given a closed one.
        if (n <= 0) {
            close(client);
            clients_.erase(std::find(clients_.begin(), clients_.end(), client));
            return;
        }
        buffer[n] = '\0';
        // Each read is taken as one command, up to the first line end.
        std::string command(buffer, strcspn(buffer, "\r\n"));
        std::string word = command.substr(0, command.find(' '));
        // Reads what follows the word: "stop-at 3" gives 3. Without a number the result is 0,
        // which disarms stop-at and unplug-at.
        int number = atoi(command.c_str() + word.size());
        std::unique_lock<std::mutex> hold(mutex_);
        // Applies what has fallen due by now, so the outputs reported below are current.
        lines_.Advance(Micros());
        Log(Micros(), "command %s", command.c_str());
        char outputs[32];
        snprintf(outputs, sizeof outputs, "outputs %02X", lines_.Outputs());
        if (word == "mark" || word == "outputs") {
            Log(Micros(), "mark %d %s", number, outputs);
            Reply(client, outputs);
        } else if (word == "stop-at") {
            stopAt_ = number;
            Reply(client, "armed");
        } else if (word == "unplug-at") {
            unplugAt_ = number;
            Reply(client, "armed");
        } else if (word == "wait-stopped") {
            waiters_.push_back(client);
            // The stop may have happened before this client asked; then it is answered at once.
            // Otherwise the answer comes when the count runs out.
            if (stopAt_ == 0 && !stopped_.empty()) {
                hold.unlock();
                AnswerWaiters();
            }
        } else if (word == "resume") {
            hold.unlock();
            Resume();
            Reply(client, "resumed");
        } else if (word == "unplug") {
            // WaitTtyGone locks mutex_ itself and may take seconds.
            hold.unlock();
            gadget_->Unplug();
            Reply(client, WaitTtyGone() ? "unplugged" : "unplugged, tty still there");
        } else if (word == "replug") {
            // A failed plug is reported to the client and the model keeps serving.
            try {
                gadget_->Plug();
                Reply(client, "plugged");
            } catch (const std::exception& e) {
                Reply(client, std::string("not plugged: ") + e.what());
            }
        } else if (word == "quit") {
            quit_ = true;
            Reply(client, "bye");
        } else {
            Reply(client, "unknown command " + word);
        }
    }

    std::unique_ptr<ChipModel> chip_;
    std::string tty_;
    FILE* log_ = nullptr;
    UartLines lines_;
    std::mutex mutex_;  // the chip, its lines and the log, shared with the bulk reader
    std::unique_ptr<Gadget> gadget_;
    int listener_ = -1;
    std::vector<int> clients_, waiters_;
    std::vector<pid_t> stopped_;
    // Requests left until the stop or the unplug; 0 is disarmed.
    int stopAt_ = 0, unplugAt_ = 0;
    int frameChanges_ = 0;
    // Atomic because both threads read these flags without mutex_.
    std::atomic<bool> quit_{false};
    std::atomic<bool> unplugging_{false};
};

int Ctl(const char* path, int argc, char** argv) {
    std::string command;
    for (int k = 0; k < argc; ++k) command += std::string(k ? " " : "") + argv[k];
    command += "\n";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "adapter-model: no model on %s: %s\n", path, strerror(errno));
        return 3;
    }
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return 3;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        fwrite(buffer, 1, n, stdout);
        // The server leaves the connection open after its answer, so waiting for end of stream
        // would hang. For wait-stopped, the read above blocks until the stop happens.
        if (memchr(buffer, '\n', n) != nullptr) break;
    }
    return n < 0 ? 3 : 0;
}

}  // namespace
}  // namespace adapters

int main(int argc, char** argv) {
    // A client may leave before its answer is written; that write then fails instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction wake {};
    // An empty handler, because an ignored signal would not interrupt the read and the default
    // action would end the process.
    wake.sa_handler = [](int) {};
    sigaction(SIGUSR1, &wake, nullptr);  // no SA_RESTART: it only breaks a blocking read
    if (argc >= 4 && strcmp(argv[1], "ctl") == 0) return adapters::Ctl(argv[2], argc - 3, argv + 3);
    if (argc == 6 && strcmp(argv[1], "serve") == 0) {
        try {
            adapters::Server server(argv[2], argv[3], argv[4], argv[5]);
            server.Run();
            return 0;
        } catch (const std::exception& e) {
            fprintf(stderr, "adapter-model: %s\n", e.what());
            return 1;
        }
    }
    fprintf(stderr, "usage: adapter-model serve CHIP TTY LOG SOCKET | ctl SOCKET COMMAND...\n");
    return 2;
}

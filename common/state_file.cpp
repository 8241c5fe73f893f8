/*
 * Keeps each port's last word and output times in a JSON file that several processes may share.
 * Text that is read passes IsOurs before ParseState converts anything, and RenderState writes the
 * same fields back. Reading, replacing and locking all find the file through StateTarget, so they
 * meet at the same place whatever links lead there. ReadState and ReplaceState take no lock
 * themselves: a caller that changes the file holds a StateLock from before the read until after
 * the replace.
 */
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kavril_port.h"

namespace kavril {

std::string UtcNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[32];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

bool ParseUtc(const std::string& text, int64_t* ms) {
    // 2024-05-01T12:00:00.123Z, exactly as UtcNow writes it.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != sizeof kShape - 1) return false;
    // Each d must meet a digit and each other character itself, so the stoi calls below get digits
    // alone and cannot throw.
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    tm utc = {};
    utc.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    utc.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    utc.tm_mday = std::stoi(text.substr(8, 2));
    utc.tm_hour = std::stoi(text.substr(11, 2));
    utc.tm_min = std::stoi(text.substr(14, 2));
    utc.tm_sec = std::stoi(text.substr(17, 2));
    if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60) {
        return false;
    }
    // timegm takes the fields as UTC whatever the process's time zone, which mktime would not;
    // 00:00:01.250 on 1 January 1970 gives 1250.
    const time_t seconds = timegm(&utc);
    *ms = static_cast<int64_t>(seconds) * 1000 + std::stoi(text.substr(20, 3));
    return true;
}

void NoteOutputs(SavedPort* port, const Word* before, const Word& after, int bits,
                 const std::string& now) {
    // With 01 before and 10 after, output 1 gets a change time and loses its on-time, and output 2
    // gets both. An output that stays on keeps its older on-time.
    for (int bit = 0; bit < bits; ++bit) {
        const bool on = after.Test(bit);
        const bool changed = before == nullptr || before->Test(bit) != on;
        if (!changed) continue;
        port->changed[bit + 1] = now;
        if (on) {
            port->onSince[bit + 1] = now;
        } else {
            port->onSince.erase(bit + 1);
        }
    }
}

namespace {

using Json = nlohmann::json;

const char kTemporary[] = ".kavril-tmp-";
const char kLock[] = ".lock";
const int kWordFieldBits = 32;  // what older programs read in "word"

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so a caller that must clean up first saves it and puts it back. The result is
// always false, so that callers can return it directly.
bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    // write may take only part of the text, and the loop goes on from there. A return of 0 counts
    // as failure, or the loop might never end.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "hex": the digits of a word too wide for "word" (narrower ones are written there), within
// what a port may have.
bool WideWord(const Json& hex, Word* word) {
    const size_t kMostDigits = (KAVRIL_PORT_MOST_BITS + 3) / 4;
    Word made;
    // The length is checked before the digits are converted, so a huge text makes no huge word. A
    // word that fits in 32 bits is refused, which leaves each word just one field it can stand in.
    if (!hex.is_string() || hex.get_ref<const std::string&>().size() > kMostDigits ||
        !Word::FromHex(hex.get<std::string>(), &made) || made.FitsIn(kWordFieldBits)) {
        return false;
    }
    if (word != nullptr) *word = std::move(made);
    return true;
}

// An output's number as the file writes it: "1" to "4096", no sign, no leading zero.
int OutputNumber(const std::string& key) {
    // 0 can stand for a bad key because outputs count from 1. Refusing "03" keeps two keys from
    // naming one output, and four digits at most keep stoi in range.
    if (key.empty() || key.size() > 4 || key[0] == '0' ||
        key.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int number = std::stoi(key);
    return number <= KAVRIL_PORT_MOST_BITS ? number : 0;
}

bool AreOutputTimes(const Json& times) {
    if (!times.is_object()) return false;
    for (const auto& [key, time] : times.items()) {
        int64_t ms = 0;
        if (OutputNumber(key) == 0 || !time.is_string() || !ParseUtc(time.get<std::string>(), &ms)) {
            return false;
        }
    }
    return true;
}

// Only for times that AreOutputTimes has passed: a bad key would land at 0, and a value that is
// not text would throw.
OutputTimes TimesOf(const Json& times) {
    OutputTimes read;
    for (const auto& [key, time] : times.items()) read[OutputNumber(key)] = time.get<std::string>();
    return read;
}

Json TimesJson(const OutputTimes& times) {
    Json json = Json::object();
    for (const auto& [output, time] : times) json[std::to_string(output)] = time;
    return json;
}

// The fields written here, and nothing else.
bool IsOurs(const Json& json, const std::string& bad, std::string* error) {
    const std::string away = "; move it away to start afresh";
    if (!json.is_object() || !json.contains("ports") || !json["ports"].is_object()) {
        *error = bad + "has no \"ports\" object" + away;
        return false;
    }
    for (const auto& item : json.items()) {
        // Refused rather than skipped: RenderState writes only what SavedPort holds, so the next
        // replace would lose an unknown field.
        if (item.key() != "ports") {
            *error = bad + "has a field \"" + item.key() + "\" this server does not know" + away;
            return false;
        }
    }
    for (const auto& [device, entry] : json["ports"].items()) {
        const bool hex = entry.is_object() && entry.contains("hex");
        if (hex && entry.contains("word")) {
            *error = bad + "has both \"word\" and \"hex\" for '" + device + "' (want one)" + away;
            return false;
        }
        if (hex && !WideWord(entry["hex"], nullptr)) {
            *error = bad + "has a bad \"hex\" for '" + device +
                     "' (want the hexadecimal digits of a word of " +
                     std::to_string(kWordFieldBits + 1) + " to " +
                     std::to_string(KAVRIL_PORT_MOST_BITS) + " bits)" + away;
            return false;
        }
        // An entry that is not an object leaves `hex` false and `word` null and is refused just
        // below, so the loop over the fields gets an object.
        const Json* word = entry.is_object() && entry.contains("word") ? &entry["word"] : nullptr;
        if (!hex && (word == nullptr || !word->is_number_unsigned() ||
                     word->get<uint64_t>() > UINT32_MAX)) {
            *error = bad + "has no 32-bit \"word\" for '" + device +
                     "' (nor \"hex\", the digits of a wider one)" + away;
            return false;
        }
        for (const auto& field : entry.items()) {
            const bool text = field.key() == "report" || field.key() == "time";
            const bool known = field.key() == "word" || field.key() == "hex";
            const bool times = field.key() == "on_since" || field.key() == "changed";
            if (times && !AreOutputTimes(field.value())) {
                *error = bad + "has a bad \"" + field.key() + "\" for '" + device +
                         "' (want output numbers from 1 to " +
                         std::to_string(KAVRIL_PORT_MOST_BITS) + " and their times)" + away;
                return false;
            }
            if (!known && !times && !(text && field.value().is_string())) {
                *error = bad + "has a field \"" + field.key() + "\" for '" + device +
                         "' this server does not know" + away;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool StateTarget(const std::string& path, std::string* target, std::string* error) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(at.c_str(), link, sizeof link);
        // readlink fails on a path that is no link or does not exist yet, and that ends the walk.
        // A result that fills the buffer may have been cut short, so it is not followed.
        if (n < 0 || n == static_cast<ssize_t>(sizeof link)) {
            *target = at;
            return true;
        }
        std::string to(link, static_cast<size_t>(n));
        // A relative link counts from the folder the link is in: /a/state.json leading to
        // ../b/s.json gives /a/../b/s.json.
        at = to[0] == '/' ? to : Folder(at) + "/" + to;
    }
    errno = ELOOP;
    return Fail(error, "cannot follow state file '" + path + "'");
}

bool ParseState(const std::string& text, const std::string& path, SavedPorts* ports,
                std::string* error) {
    const std::string bad = "state file '" + path + "' ";
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        *error = bad + "is not JSON; move it away to start afresh";
        return false;
    }
    if (!IsOurs(json, bad, error)) return false;
    // Only now are the caller's ports touched, so a refused text leaves them as they were.
    ports->clear();
    for (const auto& [device, entry] : json["ports"].items()) {
        SavedPort port;
        if (entry.contains("hex")) {
            WideWord(entry["hex"], &port.word);
        } else {
            port.word = entry["word"].get<uint32_t>();
        }
        if (entry.contains("report")) port.report = entry["report"];
        if (entry.contains("time")) port.time = entry["time"];
        if (entry.contains("on_since")) port.onSince = TimesOf(entry["on_since"]);
        if (entry.contains("changed")) port.changed = TimesOf(entry["changed"]);
        (*ports)[device] = port;
    }
    return true;
}

std::string RenderState(const SavedPorts& ports) {
    Json json = Json::object();
    for (const auto& [device, port] : ports) {
        json[device] = {{"report", port.report}, {"time", port.time}};
        if (!port.onSince.empty()) json[device]["on_since"] = TimesJson(port.onSince);
        if (!port.changed.empty()) json[device]["changed"] = TimesJson(port.changed);
        if (port.word.FitsIn(kWordFieldBits)) {
            json[device]["word"] = port.word.Low32();
        } else {
            json[device]["hex"] = port.word.Hex(0);
        }
    }
    // `replace` writes U+FFFD for bytes that are not UTF-8, in a device or a report, where the
    // default handler would throw.
    return Json{{"ports", json}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ReadState(const std::string& path, SavedPorts* ports, std::string* error) {
    std::string target;
    if (!StateTarget(path, &target, error)) return false;
    std::ifstream in(target, std::ios::binary);
    // Only a missing file counts as empty. One that exists but cannot be read is an error, so that
    // a later replace does not wipe out its ports.
    if (!in && errno == ENOENT) {
        ports->clear();
        return true;
    }
    if (!in) return Fail(error, "cannot read state file '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    return ParseState(text.str(), path, ports, error);
}

bool ReplaceState(const std::string& path, const std::string& text, unsigned mode,
                  std::string* error) {
    std::string target;
    if (!StateTarget(path, &target, error)) return false;
    // Beside the target means on the same file system, which rename needs to swap the file in one
    // step.
    std::string temporary = TemporaryPattern(target);
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return Fail(error, "cannot write beside '" + target + "'");
    // mkostemp makes the file with mode 0600; fchmod sets the wanted mode, and the umask does not
    // cut it.
    fchmod(fd, mode);
    // Flushed before the rename, or a crash could leave the new name on a file whose text never
    // reached the disk.
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return Fail(error, "cannot write state file '" + path + "'");
    }
    // The rename itself reaches the disk with the folder.
    int folder = open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened or flushed does not
    // count as a failure.
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

std::string TemporaryPattern(const std::string& target) {
    return target + kTemporary + "XXXXXX";
}

bool StateLock::Take(const std::string& statePath, unsigned mode, int waitMs, std::string* error) {
    // flock sets two descriptors of one file against each other even within a process, so a lock
    // this object still held would make it wait for itself.
    Release();
    std::string target;
    if (!StateTarget(statePath, &target, error)) return false;
    const std::string lock = target + kLock;
    // Made once and never removed: a removed lock file would let two takers lock two files.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    // A lock file made by another user may be open to reading only, and that is enough for flock.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    // Beside the file, so that failing here is failing to write beside it.
    if (fd < 0) return Fail(error, "cannot write beside '" + target + "'");
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // A blocking flock has no time limit, so the lock is tried again and again without
        // blocking; even with `waitMs` 0 it is tried once.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return Fail(error, "cannot lock '" + lock + "'");
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still comes out right: from 10.9 s to 12.1 s is
        // 2000 - 800 = 1200 ms.
        const long waited =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= waitMs) {
            close(fd);
            *error = "the state file's lock '" + lock + "' stayed held by another program for " +
                     std::to_string(waitMs / 1000) + " s (a kavril stopped with Ctrl-Z? 'fuser " +
                     lock + "' names it)";
            return false;
        }
        // Short waits: a holder keeps it for one port cycle.
        const timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    fd_ = fd;
    return true;
}

void StateLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

std::string ToolStatePath() {
    const char* state = getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over, as the path would then depend on the working
    // directory.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/kavril/state.json";
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.local/state/kavril/state.json";
    return "";
}

unsigned NewFileMode() {
    // The umask can only be read by setting it. Between the two calls it is 0 for the whole
    // process, so a file another thread made then would get too wide a mode. A umask of 022 gives
    // 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace kavril

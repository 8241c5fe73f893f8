/*
 * Keeps each device's last SavedPort in a map and mirrors the whole map to one JSON file, replaced
 * by writing a temporary beside it and renaming. Load fills the map and comes first. Save then
 * writes in the caller's thread, while Record only numbers the change and leaves the disk to the
 * thread from StartWriter; WhenWritten reports once that number has been dealt with. mutex_ guards
 * the map, the version counters and the waiting callbacks, and is released during disk writes and
 * callbacks.
 */
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace serve {
namespace {

using Json = nlohmann::json;

const char kTemporary[] = ".kavril-tmp-";
const size_t kTemporaryRandom = 6;  // mkstemp's XXXXXX
const size_t kKeptFailures = 32;

// "state.json" gives ".", "/state.json" gives "/", and "/var/lib/state.json" gives "/var/lib".
std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// Where the file really is: `path`, or where its symbolic links lead (the last one may lead
// to a file not made yet). False after too many links, as the kernel counts them.
bool Target(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(at.c_str(), link, sizeof link);
        // readlink fails on a plain file and on a missing one alike, and either ends the walk.
        // Other trouble with the path shows when the caller uses it.
        if (n < 0 || n == static_cast<ssize_t>(sizeof link)) {
            *target = at;
            return true;
        }
        std::string to(link, static_cast<size_t>(n));
        // A relative link counts from the folder the link is in: "/etc/s.json" leading to
        // "../var/s.json" becomes "/etc/../var/s.json".
        at = to[0] == '/' ? to : Folder(at) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads errno, so it must be called before anything else can change it.
bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

bool IsTemporaryOf(const std::string& name, const std::string& base) {
    const std::string prefix = base + kTemporary;
    // For "state.json", "state.json.kavril-tmp-aB3dE9" matches and "state.json.bak" does not.
    if (name.size() != prefix.size() + kTemporaryRandom || name.compare(0, prefix.size(), prefix))
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A new file can be made in the folder: made and removed again.
bool FolderTakesFiles(const std::string& target, std::string* error) {
    const std::string folder = Folder(target);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        return Fail(error, "the state file's folder '" + folder +
                               "' cannot be used (make it, or give --state another path)");
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "the state file's folder '" + folder + "' is not a folder";
        return false;
    }
    std::string probe = TemporaryPattern(target);
    // mkstemp writes the chosen name over the X's, so `probe` names the real file when it is
    // unlinked.
    int fd = mkstemp(&probe[0]);
    if (fd < 0) {
        return Fail(error, "cannot write in the state file's folder '" + folder +
                               "', where each change is saved (make it writable for this user, "
                               "or give --state another path)");
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

// Must not run during a write, whose temporary would match too; hence Load belongs before
// StartWriter. Names are collected first, so the folder does not change while readdir walks it.
int RemoveTemporaries(const std::string& target) {
    const std::string folder = Folder(target);
    const std::string base = Base(target);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> found;
    while (dirent* entry = readdir(dir)) {
        if (IsTemporaryOf(entry->d_name, base)) found.push_back(folder + "/" + entry->d_name);
    }
    closedir(dir);
    int removed = 0;
    for (const std::string& path : found) {
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

// The fields this server writes, and nothing else.
bool IsOurs(const Json& json, const std::string& bad, std::string* error) {
    // Unknown fields are refused rather than skipped because the next write renders the map alone
    // and would lose them.
    const std::string away = "; move it away to start afresh";
    if (!json.is_object() || !json.contains("ports") || !json["ports"].is_object()) {
        *error = bad + "has no \"ports\" object" + away;
        return false;
    }
    for (const auto& item : json.items()) {
        if (item.key() != "ports") {
            *error = bad + "has a field \"" + item.key() + "\" this server does not know" + away;
            return false;
        }
    }
    for (const auto& [device, entry] : json["ports"].items()) {
        const Json* word = entry.is_object() && entry.contains("word") ? &entry["word"] : nullptr;
        // -1, 1.5 and 4294967296 are refused and 4294967295 passes, so Load can read the word as
        // uint32_t without cutting it.
        if (word == nullptr || !word->is_number_unsigned() || word->get<uint64_t>() > UINT32_MAX) {
            *error = bad + "has no 32-bit \"word\" for '" + device + "'" + away;
            return false;
        }
        for (const auto& field : entry.items()) {
            const bool text = field.key() == "report" || field.key() == "time";
            if (field.key() != "word" && !(text && field.value().is_string())) {
                *error = bad + "has a field \"" + field.key() + "\" for '" + device +
                         "' this server does not know" + away;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string TemporaryPattern(const std::string& target) {
    return target + kTemporary + std::string(kTemporaryRandom, 'X');
}

// Read once, before any thread could be creating files: umask can only be read by setting it.
static unsigned NewFileMode() {
    // A umask of 022 gives 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

StateFile::StateFile(std::string path) : path_(std::move(path)), mode_(NewFileMode()) {}

bool StateFile::Load(std::string* error, int* removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.clear();
    std::string target;
    if (!Target(path_, &target)) return Fail(error, "cannot follow state file '" + path_ + "'");
    if (!FolderTakesFiles(target, error)) return false;

    std::ifstream in(target, std::ios::binary);
    // A missing file is a first start and leaves the map empty. errno is still the one from the
    // failed open, so no call may come between.
    const bool missing = !in && errno == ENOENT;
    if (!in && !missing) return Fail(error, "cannot read state file '" + path_ + "'");
    if (!missing) {
        std::stringstream text;
        text << in.rdbuf();
        const std::string bad = "state file '" + path_ + "' ";
        Json json = Json::parse(text.str(), nullptr, false);
        if (json.is_discarded()) {
            *error = bad + "is not JSON; move it away to start afresh";
            return false;
        }
        if (!IsOurs(json, bad, error)) return false;
        for (const auto& [device, entry] : json["ports"].items()) {
            SavedPort port;
            port.word = entry["word"].get<uint32_t>();
            if (entry.contains("report")) port.report = entry["report"];
            if (entry.contains("time")) port.time = entry["time"];
            ports_[device] = port;
        }
    }
    // Reached only once the file is accepted; a failed Load leaves the temporaries where they are.
    const int gone = RemoveTemporaries(target);
    if (removed != nullptr) *removed = gone;
    return true;
}

std::map<std::string, SavedPort> StateFile::Ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
}

// The caller must hold mutex_; locking it here as well would deadlock.
std::string StateFile::Render() const {
    Json ports = Json::object();
    for (const auto& [device, port] : ports_) {
        ports[device] = {{"word", port.word}, {"report", port.report}, {"time", port.time}};
    }
    // With `replace`, a device name that is not valid UTF-8 is written with substitutes instead of
    // making dump throw.
    return Json{{"ports", ports}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool StateFile::Write(std::string* error) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text = Render();
    }
    return WriteText(text, error);
}

// The map keeps the new value even when the write fails, so the next write carries it.
bool StateFile::Save(const std::string& device, const SavedPort& port, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[device] = port;
    }
    return Write(error);
}

bool StateFile::WriteText(const std::string& text, std::string* error) const {
    std::string target;
    // Renaming onto path_ itself would replace a symbolic link instead of the file it leads to.
    if (!Target(path_, &target)) return Fail(error, "cannot follow state file '" + path_ + "'");
    std::string temporary = TemporaryPattern(target);
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return Fail(error, "cannot write beside '" + target + "'");
    // mkstemp creates the file for its owner alone; this gives it the mode a new file would
    // normally have.
    fchmod(fd, mode_);
    // The data must be on disk before the rename, or a power cut could leave the name on an
    // incomplete file.
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return Fail(error, "cannot write state file '" + path_ + "'");
    }
    // The rename itself reaches the disk with the folder.
    int folder = open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

// Sets its fields without the lock, so call it before other threads use the object. `failed` runs
// on the writer's thread.
void StateFile::StartWriter(std::function<void(const std::string&)> failed) {
    failed_ = std::move(failed);
    writing_ = true;
    writer_ = std::thread(&StateFile::Writer, this);
}

uint64_t StateFile::Record(const std::string& device, const SavedPort& port) {
    uint64_t version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[device] = port;
        version = ++recorded_;
    }
    changed_.notify_all();
    return version;
}

std::string StateFile::FailureOf(uint64_t version) const {
    for (const Failure& failure : failures_) {
        if (version >= failure.from && version <= failure.through) return failure.error;
    }
    return "";
}

void StateFile::WhenWritten(uint64_t version, Written done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Answered at once on the caller's thread; otherwise `done` runs later on the writer's. The
    // lock is dropped first so that `done` may call back into this object.
    if (version <= written_ || !writing_) {
        const std::string error = FailureOf(version);
        lock.unlock();
        done(error);
        return;
    }
    waiting_.emplace(version, std::move(done));
}

void StateFile::StopWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the writer cannot miss the wake-up between testing its condition
        // and going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

StateFile::~StateFile() {
    StopWriter();
}

void StateFile::Writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || recorded_ > written_; });
        if (recorded_ == written_) break;  // stopping, with everything written
        // Version and text are taken under one lock and so belong together. With written_ at 4 and
        // recorded_ at 7, one write covers 5 to 7, and a failure is kept for that range.
        const uint64_t version = recorded_;
        const std::string text = Render();
        lock.unlock();
        std::string error;
        if (!WriteText(text, &error) && failed_) failed_(error);
        lock.lock();
        if (!error.empty()) {
            failures_.push_back({written_ + 1, version, error});
            if (failures_.size() > kKeptFailures) failures_.pop_front();
        }
        // Moves on after a failure too: the version is not retried by itself, but the next Record
        // writes the whole map again.
        written_ = version;
        std::vector<Written> done;
        while (!waiting_.empty() && waiting_.begin()->first <= version) {
            done.push_back(std::move(waiting_.begin()->second));
            waiting_.erase(waiting_.begin());
        }
        lock.unlock();
        for (Written& each : done) each(error);
        lock.lock();
    }
    // Still under the lock, so a later WhenWritten answers at once instead of waiting for a thread
    // that has ended.
    writing_ = false;
    // None should be left: every version recorded was written.
    std::vector<std::pair<Written, std::string>> left;
    for (auto& [version, done] : waiting_) left.emplace_back(std::move(done), FailureOf(version));
    waiting_.clear();
    lock.unlock();
    for (auto& [done, error] : left) done(error);
}

}  // namespace serve

#include "state_writer.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace serve {
namespace {

const char kTemporary[] = ".kavril-tmp-";
const size_t kTemporaryRandom = 6;  // mkstemp's XXXXXX
const size_t kKeptFailures = 32;
// A tool holds the lock for one port cycle; a server waits that long at most.
const int kLockWaitMs = 5000;

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

bool IsTemporaryOf(const std::string& name, const std::string& base) {
    const std::string prefix = base + kTemporary;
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
    std::string probe = kavril::TemporaryPattern(target);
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

}  // namespace

// The mode is read once, before any thread could be creating files: umask can only be read by
// setting it.
StateWriter::StateWriter(std::string path) : path_(std::move(path)), mode_(kavril::NewFileMode()) {}

bool StateWriter::Load(std::string* error, int* removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.clear();
    std::string target;
    if (!kavril::StateTarget(path_, &target, error)) return false;
    if (!FolderTakesFiles(target, error)) return false;
    // A tool writing the same file has its temporary file beside it until it renames it.
    kavril::StateLock held;
    if (!held.Take(path_, mode_, kLockWaitMs, error)) return false;
    if (!kavril::ReadState(path_, &ports_, error)) return false;
    const int gone = RemoveTemporaries(target);
    if (removed != nullptr) *removed = gone;
    return true;
}

std::map<std::string, kavril::SavedPort> StateWriter::Ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
}

kavril::SavedPorts StateWriter::Mine() const {
    kavril::SavedPorts mine;
    for (const std::string& device : mine_) mine[device] = ports_.at(device);
    return mine;
}

bool StateWriter::WriteMerged(const kavril::SavedPorts& mine, std::string* error) {
    kavril::StateLock held;
    if (!held.Take(path_, mode_, kLockWaitMs, error)) return false;
    kavril::SavedPorts now;
    if (!kavril::ReadState(path_, &now, error)) return false;
    for (const auto& [device, port] : mine) now[device] = port;
    if (!kavril::ReplaceState(path_, kavril::RenderState(now), mode_, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [device, port] : now) {
        if (mine_.count(device) == 0) ports_[device] = port;
    }
    return true;
}

bool StateWriter::Write(std::string* error) {
    kavril::SavedPorts mine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = Mine();
    }
    return WriteMerged(mine, error);
}

bool StateWriter::Save(const std::string& device, const kavril::SavedPort& port, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[device] = port;
        mine_.insert(device);
    }
    return Write(error);
}

void StateWriter::StartWriter(std::function<void(const std::string&)> failed) {
    failed_ = std::move(failed);
    writing_ = true;
    writer_ = std::thread(&StateWriter::Writer, this);
}

uint64_t StateWriter::Record(const std::string& device, const kavril::Word& word, int bits,
                             const std::string& report, const std::string& time) {
    uint64_t version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto kept = ports_.find(device);
        const bool known = kept != ports_.end();
        kavril::SavedPort& port = ports_[device];
        const kavril::Word before = port.word;
        kavril::NoteOutputs(&port, known ? &before : nullptr, word, bits, time);
        port.word = word;
        port.report = report;
        port.time = time;
        mine_.insert(device);
        version = ++recorded_;
    }
    changed_.notify_all();
    return version;
}

std::string StateWriter::FailureOf(uint64_t version) const {
    for (const Failure& failure : failures_) {
        if (version >= failure.from && version <= failure.through) return failure.error;
    }
    return "";
}

void StateWriter::WhenWritten(uint64_t version, Written done) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (version <= written_ || !writing_) {
        const std::string error = FailureOf(version);
        lock.unlock();
        done(error);
        return;
    }
    waiting_.emplace(version, std::move(done));
}

void StateWriter::StopWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

StateWriter::~StateWriter() {
    StopWriter();
}

void StateWriter::Writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || recorded_ > written_; });
        if (recorded_ == written_) break;  // stopping, with everything written
        const uint64_t version = recorded_;
        const kavril::SavedPorts mine = Mine();
        lock.unlock();
        std::string error;
        if (!WriteMerged(mine, &error) && failed_) failed_(error);
        lock.lock();
        if (!error.empty()) {
            failures_.push_back({written_ + 1, version, error});
            if (failures_.size() > kKeptFailures) failures_.pop_front();
        }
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
    writing_ = false;
    // None should be left: every version recorded was written.
    std::vector<std::pair<Written, std::string>> left;
    for (auto& [version, done] : waiting_) left.emplace_back(std::move(done), FailureOf(version));
    waiting_.clear();
    lock.unlock();
    for (auto& [done, error] : left) done(error);
}

}  // namespace serve

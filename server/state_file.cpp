#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace serve {
namespace {

using Json = nlohmann::json;

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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

bool Fail(std::string* error, const std::string& what) {
    *error = what + ": " + strerror(errno);
    return false;
}

}  // namespace

// Read once, before any thread could be creating files: umask can only be read by setting it.
static unsigned NewFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

StateFile::StateFile(std::string path) : path_(std::move(path)), mode_(NewFileMode()) {}

bool StateFile::Load(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.clear();
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        return Fail(error, "cannot read state file '" + path_ + "'");
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string bad = "state file '" + path_ + "' ";
    Json json = Json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) {
        *error = bad + "is not JSON; move it away to start afresh";
        return false;
    }
    if (!json.is_object() || !json.contains("ports") || !json["ports"].is_object()) {
        *error = bad + "has no \"ports\" object; move it away to start afresh";
        return false;
    }
    for (const auto& [device, entry] : json["ports"].items()) {
        const Json* word = entry.is_object() && entry.contains("word") ? &entry["word"] : nullptr;
        if (word == nullptr || !word->is_number_unsigned() || word->get<uint64_t>() > UINT32_MAX) {
            *error = bad + "has no 32-bit \"word\" for '" + device + "'";
            return false;
        }
        SavedPort port;
        port.word = word->get<uint32_t>();
        if (entry.contains("report") && entry["report"].is_string()) port.report = entry["report"];
        if (entry.contains("time") && entry["time"].is_string()) port.time = entry["time"];
        ports_[device] = port;
    }
    return true;
}

std::map<std::string, SavedPort> StateFile::Ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
}

std::string StateFile::Render() const {
    Json ports = Json::object();
    for (const auto& [device, port] : ports_) {
        ports[device] = {{"word", port.word}, {"report", port.report}, {"time", port.time}};
    }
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

bool StateFile::Save(const std::string& device, const SavedPort& port, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[device] = port;
    }
    return Write(error);
}

bool StateFile::WriteText(const std::string& text, std::string* error) const {
    std::string temporary = path_ + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return Fail(error, "cannot write beside '" + path_ + "'");
    fchmod(fd, mode_);
    bool written = WriteAll(fd, text) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return Fail(error, "cannot write state file '" + path_ + "'");
    }
    // The rename itself reaches the disk with the folder.
    int folder = open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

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

void StateFile::AwaitWritten(uint64_t version) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return written_ >= version || !writing_; });
}

void StateFile::StopWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        if (recorded_ == written_) {  // stopping, with everything written
            writing_ = false;
            changed_.notify_all();
            return;
        }
        const uint64_t version = recorded_;
        const std::string text = Render();
        lock.unlock();
        std::string error;
        if (!WriteText(text, &error) && failed_) failed_(error);
        lock.lock();
        written_ = version;
        changed_.notify_all();
    }
}

}  // namespace serve

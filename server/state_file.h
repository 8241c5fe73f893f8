// The last word per port, kept across restarts: the register cannot be read back. The file is
// JSON, {"ports": {"NAME": {"word": 165, "report": "...", "time": "..."}}}, keyed by the port
// as given on the command line. Each write goes to a temporary file beside it, is flushed to
// the disk and renamed over the old one, so a crash or kill -9 leaves either the old file or
// the new one, never a torn one.
//
// While serving, a writer thread writes it after every transmitted change; changes that come
// while it writes share the next write, and each sender waits until its word is in the file.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace serve {

struct SavedPort {
    uint32_t word = 0;
    std::string report;
    std::string time;
};

class StateFile {
public:
    explicit StateFile(std::string path);
    ~StateFile();

    // A missing file is an empty state. False, with a message, when it cannot be read or is
    // not ours: it is then left alone.
    bool Load(std::string* error);
    std::map<std::string, SavedPort> Ports() const;

    // Writes the whole file now, ports not served now included.
    bool Write(std::string* error);
    // Records one port's word and writes the file now.
    bool Save(const std::string& device, const SavedPort& port, std::string* error);

    // The writer thread: Record() hands it a port's word and says which write will hold it;
    // AwaitWritten() returns once that write is done (or failed: `failed` was told why).
    void StartWriter(std::function<void(const std::string&)> failed);
    uint64_t Record(const std::string& device, const SavedPort& port);
    void AwaitWritten(uint64_t version);
    void StopWriter();  // after writing what was recorded

    const std::string& Path() const { return path_; }

private:
    std::string Render() const;  // with mutex_ held
    bool WriteText(const std::string& text, std::string* error) const;
    void Writer();

    const std::string path_;
    const unsigned mode_;  // as a new file gets it under this process's umask

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, SavedPort> ports_;
    uint64_t recorded_ = 0;
    uint64_t written_ = 0;
    bool stopping_ = false;
    bool writing_ = false;  // the writer thread runs
    std::function<void(const std::string&)> failed_;
    std::thread writer_;
};

}  // namespace serve

// The last word per port, kept across restarts: the register cannot be read back. The file
// (common/state_file.h) is keyed by the port as given on the command line. Each write goes to a
// temporary file beside it, is flushed to the disk and renamed over the old one, so a crash or
// kill -9 leaves either the old file or the new one, never a torn one. A symbolic link is
// followed: the file it leads to is replaced, the link stays. The tool may share the file:
// every write takes its lock and reads it again first, and changes only the ports this
// process recorded.
//
// While serving, a writer thread writes it after every transmitted change; changes that come
// while it writes share the next write, and each sender hears once its word is in the file,
// or why it could not be written.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <set>
#include <thread>

#include "state_file.h"

namespace serve {

class StateWriter {
public:
    // Gets "" once the write is done, or why it failed.
    using Written = std::function<void(const std::string& error)>;

    explicit StateWriter(std::string path);
    ~StateWriter();

    // Checks that the file's folder takes new files, then reads the file: a missing file is an
    // empty state. False, with a message, when the folder cannot be written, or the file
    // cannot be read or is not ours (it is then left alone). Once the file is known to be
    // ours, the temporary files a killed server left beside it are removed (`*removed` of
    // them, when given).
    bool Load(std::string* error, int* removed = nullptr);
    std::map<std::string, kavril::SavedPort> Ports() const;

    // Writes the file now: the ports recorded here over what the file holds now, so the
    // ports not served here stay as whoever wrote them last left them.
    bool Write(std::string* error);
    // Records one port's word and writes the file now.
    bool Save(const std::string& device, const kavril::SavedPort& port, std::string* error);

    // The writer thread: Record() hands it a port's new word and says which write will hold
    // it; WhenWritten() calls `done` once that write is done or failed (on the writer's thread,
    // or at once when it is over already). `failed` is told why each failed write failed.
    void StartWriter(std::function<void(const std::string&)> failed);
    // The outputs' times follow the word (kavril::NoteOutputs from the word kept before, on a
    // port of `bits`); what the word does not change is kept as it was.
    uint64_t Record(const std::string& device, const kavril::Word& word, int bits,
                    const std::string& report, const std::string& time);
    void WhenWritten(uint64_t version, Written done);
    void StopWriter();  // after writing what was recorded

    const std::string& Path() const { return path_; }

private:
    struct Failure {
        uint64_t from, through;  // the versions a failed write held
        std::string error;
    };

    // Under the file's lock: what the file holds now with the ports recorded here over it.
    bool WriteMerged(const kavril::SavedPorts& mine, std::string* error);
    kavril::SavedPorts Mine() const;  // with mutex_ held
    std::string FailureOf(uint64_t version) const;  // with mutex_ held
    void Writer();

    const std::string path_;
    const unsigned mode_;  // as a new file gets it under this process's umask

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, kavril::SavedPort> ports_;
    std::set<std::string> mine_;  // the devices recorded here
    uint64_t recorded_ = 0;
    uint64_t written_ = 0;
    std::multimap<uint64_t, Written> waiting_;  // by the version each waits for
    std::deque<Failure> failures_;              // the last few
    bool stopping_ = false;
    bool writing_ = false;  // the writer thread runs
    std::function<void(const std::string&)> failed_;
    std::thread writer_;
};

}  // namespace serve

// The state file's format and its lock, shared by kavril serve and the tool: the last word of
// each port, {"ports": {"DEVICE": {"word": 165, "report": "...", "time": "..."}}}, keyed by the
// device as given, with the times of its outputs where any are known ("on_since": {"3": TIME}
// for the outputs on, "changed": {"1": TIME} for each output's last change; older programs
// refuse a file that has them). A word wider than 32 bits has "hex" instead of "word", its digits in upper
// case ({"hex": "10000000000000A5", ...}): "word" stays the 32-bit number older programs read,
// and a JSON number holds no more than 53 bits exactly anyway. Whoever changes it takes the
// lock (flock on FILE.lock beside the file, where its symbolic links lead), reads it afresh,
// changes only its own ports and replaces it whole: written to FILE.kavril-tmp-XXXXXX beside
// it, flushed and renamed over it, so a reader sees the old file or the new one, never a torn
// one, and two writers never lose each other's ports.
#pragma once
#include <stdint.h>

#include <map>
#include <string>

#include "word.h"

namespace kavril {

// Output numbers from 1 (Q1) to a time in UtcNow's form.
using OutputTimes = std::map<int, std::string>;

struct SavedPort {
    Word word;
    std::string report;
    std::string time;
    OutputTimes onSince = {};  // the outputs on now, and since when ("on_since")
    OutputTimes changed = {};  // each output's last change ("changed"), for the interlocks' delay
};

// The outputs' times after `before` (null: not known) became `after` at `now`: an output that
// went on is on since now, one that is off has no on-time, and each that changed (every one,
// when before is not known) changed now. The ports' other outputs keep their times.
void NoteOutputs(SavedPort* port, const Word* before, const Word& after, int bits,
                 const std::string& now);

// A time in UtcNow's form as milliseconds since 1970; false for anything else.
bool ParseUtc(const std::string& text, int64_t* ms);

using SavedPorts = std::map<std::string, SavedPort>;

// Where the file really is: `path`, or where its symbolic links lead (the last one may lead to
// a file not made yet). False, with a message, after too many links.
bool StateTarget(const std::string& path, std::string* target, std::string* error);

// Now as the file and the API show times: 2024-05-01T12:00:00.123Z.
std::string UtcNow();

// The file's text, checked: only the fields written here. False, with a message that names
// `path`, for anything else.
bool ParseState(const std::string& text, const std::string& path, SavedPorts* ports,
                std::string* error);
std::string RenderState(const SavedPorts& ports);

// Reads and checks the file: a missing one is an empty state.
bool ReadState(const std::string& path, SavedPorts* ports, std::string* error);
// Replaces the file with `text`, a new file getting `mode`.
bool ReplaceState(const std::string& path, const std::string& text, unsigned mode,
                  std::string* error);

// What the temporary files beside `target` are called: TARGET.kavril-tmp-XXXXXX.
std::string TemporaryPattern(const std::string& target);

// The lock of one state file, held from Take() until Release() or the end of the object. A
// second taker waits for the first, up to `waitMs`.
class StateLock {
public:
    StateLock() = default;
    ~StateLock() { Release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // `mode` for a lock file made now. False, with a message, when it cannot be made or stays
    // held by another program for longer than `waitMs`.
    bool Take(const std::string& statePath, unsigned mode, int waitMs, std::string* error);
    void Release();

private:
    int fd_ = -1;
};

// The tool's own state file: $XDG_STATE_HOME/kavril/state.json, ~/.local/state when unset.
// Empty when neither that nor $HOME is set.
std::string ToolStatePath();

// The mode a new file gets under this process's umask (read once, before threads start).
unsigned NewFileMode();

}  // namespace kavril

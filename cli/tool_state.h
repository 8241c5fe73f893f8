// The tool's own record of each port's last word, for the ports no kavril serve serves: the
// register cannot be read back, so switching one output needs the others' state. It is the
// server's state file format (common/state_file.h) in $XDG_STATE_HOME/kavril/state.json, held under
// its lock while a command reads the word, sends and records the new one, so that two tools at
// once take turns and neither loses the other's change.
#pragma once
#include <string>

#include "send_change.h"
#include "state_file.h"
#include "word.h"

namespace tool_state {

// The widest word the tool keeps in its own file; a kavril serve keeps any width.
const int kMostBits = 32;

class State {
public:
    // `path` empty: the tool's own file (kavril::ToolStatePath()).
    explicit State(std::string path = "");

    // Takes the lock, making the file's folder if need be, and reads the file. False, with
    // a message, when there is no such file to keep (no HOME) or it cannot be used.
    bool Open(std::string* error);
    // The port's last word, when one of at most `bits` bits (and kMostBits) is known.
    bool LastWord(const std::string& key, int bits, kavril::Word* word) const;
    const kavril::SavedPort* Saved(const std::string& key) const;
    // Records the port's word of at most kMostBits bits after `before` (null: not known), the
    // times of the outputs it changed with it, and replaces the file; the other outputs keep
    // their times.
    bool Record(const std::string& key, const kavril::Word* before, const kavril::Word& word,
                int bits, const std::string& report, std::string* error);
    // How long ago each output of the port last changed, as the file remembers.
    cli::SinceChange SinceChange(const std::string& key) const;
    bool Forget(const std::string& key, std::string* error);
    void Close();  // lets the next tool in

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    kavril::StateLock lock_;
    kavril::SavedPorts ports_;
    bool open_ = false;
};

// How long a tool waits for another to finish with the file before it gives up.
const int kLockWaitMs = 10000;

}  // namespace tool_state

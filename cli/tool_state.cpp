/*
 * Keeps the ports in a map that Open fills from the file under a lock, and rewrites the whole file
 * from that map on a change. The lookups and Record work on the map alone, so they need a
 * successful Open first. The lock stays held from there to Close, so a caller can look up, send
 * and record without another tool coming between.
 */
#include "tool_state.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace tool_state {
namespace {

// Makes every missing folder on the way to `file`, private to the user as XDG asks.
bool MakeFolders(const std::string& file, std::string* error) {
    // The search starts at 1 to pass over the root slash: for /a/b/state.json it makes /a, then
    // /a/b, and leaves the last part for the file itself. A folder that already exists is no
    // error.
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make '" + folder + "' for the state file: " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

State::State(std::string path) : path_(path.empty() ? kavril::ToolStatePath() : std::move(path)) {}

bool State::Open(std::string* error) {
    if (path_.empty()) {
        *error = "no state file: neither XDG_STATE_HOME nor HOME is set";
        return false;
    }
    if (!MakeFolders(path_, error)) return false;
    if (!lock_.Take(path_, kavril::NewFileMode(), kLockWaitMs, error)) return false;
    if (!kavril::ReadState(path_, &ports_, error)) {
        // A failed Open keeps no lock, so others need not wait for this tool.
        lock_.Release();
        return false;
    }
    open_ = true;
    return true;
}

const kavril::SavedPort* State::Saved(const std::string& key) const {
    auto found = ports_.find(key);
    return found == ports_.end() ? nullptr : &found->second;
}

// On false *word is left as it was. With bits 40 the limit is 32, with bits 8 it is 8.
bool State::LastWord(const std::string& key, int bits, kavril::Word* word) const {
    const kavril::SavedPort* saved = Saved(key);
    // A word saved for a wider port says nothing about this one; the tool's words stop at
    // kMostBits, so a wider one is not known here.
    if (saved == nullptr || !saved->word.FitsIn(bits < kMostBits ? bits : kMostBits)) return false;
    *word = saved->word;
    return true;
}

bool State::Record(const std::string& key, const kavril::Word* before, const kavril::Word& word,
                   int bits, const std::string& report, std::string* error) {
    kavril::SavedPort& saved = ports_[key];
    const std::string now = kavril::UtcNow();
    // Comes before the new word, report and time are stored, while the entry still holds the
    // previous ones; a first record starts from an empty entry.
    kavril::NoteOutputs(&saved, before, word, bits, now);
    saved.word = word;
    saved.report = report;
    saved.time = now;
    return kavril::ReplaceState(path_, kavril::RenderState(ports_), kavril::NewFileMode(), error);
}

cli::SinceChange State::SinceChange(const std::string& key) const {
    const kavril::SavedPort* saved = Saved(key);
    if (saved == nullptr) return nullptr;
    int64_t now = 0;
    kavril::ParseUtc(kavril::UtcNow(), &now);
    // Copied, as is the time, so that the function returned can outlive this State and any change
    // to its map.
    const kavril::OutputTimes changed = saved->changed;
    return [changed, now](int bit) -> int64_t {
        // Bits count from 0 but the times are kept from 1, so bit 0 looks up 1; -1 means no
        // readable time.
        auto found = changed.find(bit + 1);
        int64_t at = 0;
        if (found == changed.end() || !kavril::ParseUtc(found->second, &at)) return -1;
        return now >= at ? now - at : 0;  // a change stamped ahead of this clock: just now
    };
}

bool State::Forget(const std::string& key, std::string* error) {
    if (ports_.erase(key) == 0) return true;
    return kavril::ReplaceState(path_, kavril::RenderState(ports_), kavril::NewFileMode(), error);
}

void State::Close() {
    lock_.Release();
    open_ = false;
}

}  // namespace tool_state

// The config files in order, each read whole before it counts.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "config.h"

namespace config {
namespace {

// False with errno set when the file cannot be read.
bool ReadFile(const std::string& path, std::string* text) {
    FILE* in = fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) text->append(chunk, got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    const bool whole = !ferror(in);
    // fclose may change errno, and the caller reports the reason from it.
    const int why = errno;
    fclose(in);
    errno = why;
    return whole;
}


// `from`'s rules added to `to`'s, the stricter kept: groups that share an output become one,
// the longer delay, the shorter longest on-time, every failsafe output.
void MergeRules(const Port& from, Port* to) {
    for (const kavril::Interlock& group : from.interlocks) {
        // The rules may come from a wider port, so outputs beyond this port's bits are cut off
        // first.
        kavril::Word members = group.members & kavril::Word::Ones(to->bits);
        std::vector<kavril::Interlock> kept;
        for (const kavril::Interlock& mine : to->interlocks) {
            if ((mine.members & members).IsZero()) {
                kept.push_back(mine);
            } else {
                // The group grows as it meets others. With Q1+Q2 and Q3+Q4 here, a new Q2+Q3 takes
                // in both and one group of Q1 to Q4 remains. Groups already kept need no second
                // look, since a port's own groups share no output.
                members |= mine.members;
            }
        }
        // With its highest bit taken off, a group of one is empty. Q8+Q9 cut to 8 bits leaves Q8
        // alone, which excludes nothing, so it is dropped.
        if (!members.Without(kavril::Word::Bit(members.Width() - 1)).IsZero()) {
            kept.push_back(kavril::Interlock{members, kavril::GroupName(to->outputs, members)});
        }
        to->interlocks = kept;
    }
    to->interlockDelayMs = std::max(to->interlockDelayMs, from.interlockDelayMs);
    to->maxOnMs.resize(static_cast<size_t>(to->bits), 0);
    for (size_t bit = 0; bit < from.maxOnMs.size() && bit < to->maxOnMs.size(); ++bit) {
        const int limit = from.maxOnMs[bit];
        // 0 means no limit, so a plain minimum would let it win over a real one.
        if (limit > 0 && (to->maxOnMs[bit] == 0 || limit < to->maxOnMs[bit])) {
            to->maxOnMs[bit] = limit;
        }
    }
    to->failsafe |= from.failsafe & kavril::Word::Ones(to->bits);
    if (!from.failsafe.IsZero() && to->failsafeAt.file.empty()) to->failsafeAt = from.failsafeAt;
}

// What cannot hold once every file is read: a failsafe with no time after which it acts.
bool CheckAcross(const Config& config, Error* error) {
    for (const Port& port : config.ports) {
        // Looked at only after the last file, because the port and [mqtt] may stand in different
        // files.
        if (port.failsafe.IsZero() || config.mqtt.failsafeAfterMs > 0) continue;
        error->file = port.failsafeAt.file;
        error->line = port.failsafeAt.line;
        error->column = port.failsafeAt.column;
        error->message = "failsafe of port '" + port.name +
                         "' needs failsafe-after in [mqtt]: how long the broker may be gone "
                         "before its outputs go off (failsafe-after = \"60s\")";
        return false;
    }
    return true;
}

}  // namespace

std::string Text(const Error& error) {
    if (error.line == 0) return error.file + ": " + error.message;
    return error.file + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) +
           ": " + error.message;
}

bool Load(const std::vector<Source>& sources, Config* config, Error* error) {
    Config read = *config;
    for (const Source& source : sources) {
        std::string text;
        // Cleared so that a failed read that sets no errno is reported as "read error" and not
        // with a stale reason.
        errno = 0;
        if (!ReadFile(source.path, &text)) {
            // Only a file that is not there is skipped; an optional one that exists but cannot be
            // opened is still an error.
            if (errno == ENOENT && !source.required) continue;
            error->file = source.path;
            error->line = error->column = 0;
            error->message = std::string("cannot read it: ") + (errno ? strerror(errno) : "read error");
            return false;
        }
        if (source.system || source.rulesOnly) {
            // Parsed into an empty Config so that systemPorts gets this file's ports alone. They
            // are kept apart because a later file may replace the same port's table in read.ports,
            // and its rules would go with it.
            Config alone;
            if (!Parse(text, source.path, &alone, error)) return false;
            read.systemPorts.insert(read.systemPorts.end(), alone.ports.begin(), alone.ports.end());
            if (source.rulesOnly) continue;
        }
        if (!Parse(text, source.path, &read, error)) return false;
    }
    // Merged after the last file, since a later table replaces a port whole, and before
    // CheckAcross, since the merge can bring a failsafe to a port that had none.
    for (Port& port : read.ports) AddSystemRules(read, &port);
    if (!CheckAcross(read, error)) return false;
    *config = read;
    return true;
}

const Port* FindPort(const Config& config, const std::string& name) {
    for (const Port& port : config.ports) {
        // Points into config.ports, so it holds only until that vector changes or goes away.
        if (port.name == name) return &port;
    }
    return nullptr;
}

kavril::PortRules RulesOf(const Port& port, int32_t bits) {
    kavril::PortRules rules;
    rules.bits = bits;
    rules.activeLow = port.activeLow;
    rules.interlocks = port.interlocks;
    rules.interlockDelayMs = port.interlockDelayMs;
    for (size_t bit = 0; bit < port.maxOnMs.size(); ++bit) {
        if (port.maxOnMs[bit] > 0) rules.limited |= kavril::Word::Bit(static_cast<int>(bit));
    }
    return rules;
}

bool IsSystemDevice(const Config& config, const std::string& device) {
    for (const Port& system : config.systemPorts) {
        if (system.device == device) return true;
    }
    return false;
}

bool AddSystemRules(const Config& config, Port* port) {
    bool found = false;
    for (const Port& system : config.systemPorts) {
        if (system.device != port->device) continue;
        // The loop goes on after a match: several system ports may name one device, and the rules
        // of each are added.
        MergeRules(system, port);
        found = true;
    }
    return found;
}

}  // namespace config

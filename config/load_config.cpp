// The config files in order, each read whole before it counts.
#include <errno.h>
#include <stdio.h>
#include <string.h>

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
    const bool whole = !ferror(in);
    const int why = errno;
    fclose(in);
    errno = why;
    return whole;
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
        errno = 0;
        if (!ReadFile(source.path, &text)) {
            if (errno == ENOENT && !source.required) continue;
            error->file = source.path;
            error->line = error->column = 0;
            error->message = std::string("cannot read it: ") + (errno ? strerror(errno) : "read error");
            return false;
        }
        if (!Parse(text, source.path, &read, error)) return false;
    }
    *config = read;
    return true;
}

const Port* FindPort(const Config& config, const std::string& name) {
    for (const Port& port : config.ports) {
        if (port.name == name) return &port;
    }
    return nullptr;
}

kavril::PortRules RulesOf(const Port& port, int32_t bits) {
    kavril::PortRules rules;
    rules.bits = bits;
    rules.activeLow = port.activeLow;
    return rules;
}

}  // namespace config

// Where the tool looks: the system's file, then the user's, as the XDG base directories say.
#include <stdlib.h>

#include "config.h"

namespace config {

const char kSystemFile[] = "/etc/kavril/kavril.toml";

std::vector<Source> StandardSources() {
    std::vector<Source> sources = {{kSystemFile, false, true}};
    const char* xdg = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    // A relative XDG_CONFIG_HOME is to be ignored.
    if (xdg != nullptr && xdg[0] == '/') {
        sources.push_back({std::string(xdg) + "/kavril/kavril.toml", false});
    } else if (home != nullptr && home[0] == '/') {
        sources.push_back({std::string(home) + "/.config/kavril/kavril.toml", false});
    }
    return sources;
}

std::vector<Source> SourcesFor(const std::string& configFile) {
    if (configFile.empty()) return StandardSources();
    if (configFile == kSystemFile) return {{configFile, true, true}};
    // The system's rules hold for its devices whichever file names them.
    return {{kSystemFile, false, false, true}, {configFile, true}};
}

}  // namespace config

// The builds that read no config file (kavril.exe, the static tool for test guests): no
// standard places, and a file given by name is refused rather than ignored.
#include "config.h"

namespace config {

std::vector<Source> StandardSources() {
    return {};
}

std::vector<Source> SourcesFor(const std::string& configFile) {
    if (configFile.empty()) return {};
    return {{configFile, true}};
}

bool Parse(const std::string&, const std::string& file, Config*, Error* error) {
    error->file = file;
    error->line = error->column = 0;
    error->message = "this build of kavril reads no config file; use the host build's kavril";
    return false;
}

}  // namespace config

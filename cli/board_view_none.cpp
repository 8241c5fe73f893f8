// Behind a real port the tool sees nothing but the report.
#include "board_view.h"

namespace board_view {

const char* UsageOptions() {
    return "";
}
const char* UsageNotes() {
    return "";
}

bool Prepare(const cli::Options& options, std::string* error) {
    if (options.trace) {
        *error = "--trace needs the simulated board (the host build)";
        return false;
    }
    if (!options.svgFile.empty()) {
        *error = "--svg needs the simulated board (the host build)";
        return false;
    }
    return true;
}

bool Show(const cli::Options&, FILE*, std::string*) {
    return true;
}

}  // namespace board_view

// --simulate on the native tool: the simulated boards are another build of the library, so the
// command line goes to kavril-sim, which sits in the same folder.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "tool_build.h"

namespace tool_build {
namespace {

const char kSimulatedTool[] = "kavril-sim";

std::string OwnFolder(const char* argv0) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = length > 0 ? std::string(self, static_cast<size_t>(length)) : argv0;
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool HandOn(const cli::Options& options, char** argv, std::string* error) {
    if (!options.simulate) return true;
    // Only ever beside this program: a bare name would run whatever the current folder holds.
    const std::string folder = OwnFolder(argv[0]);
    if (folder.empty()) {
        *error = std::string("--simulate: cannot tell which folder kavril is in; run ") +
                 kSimulatedTool + " by its path";
        return false;
    }
    const std::string tool = folder + kSimulatedTool;
    execv(tool.c_str(), argv);
    *error = "--simulate needs " + tool + " (" + strerror(errno) + ")";
    return false;
}

}  // namespace tool_build

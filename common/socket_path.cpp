#include "socket_path.h"

#include <stdlib.h>

namespace kavril {
namespace {

// An absolute folder from the environment, or empty. RUNTIME_DIRECTORY may list several,
// separated by colons: the first is the service's own.
std::string FolderFrom(const char* variable) {
    const char* value = getenv(variable);
    if (value == nullptr || value[0] != '/') return "";
    std::string folder = value;
    return folder.substr(0, folder.find(':'));
}

}  // namespace

std::string DefaultSocketPath() {
    for (const char* variable : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
        const std::string folder = FolderFrom(variable);
        if (!folder.empty()) return folder + "/" + kSocketName;
    }
    return "";
}

std::vector<std::string> SocketPlaces(const std::string& configured) {
    if (!configured.empty()) return {configured};
    std::vector<std::string> places;
    const std::string user = FolderFrom("XDG_RUNTIME_DIR");
    if (!user.empty()) places.push_back(user + "/" + kSocketName);
    places.push_back(kServiceSocket);
    return places;
}

}  // namespace kavril

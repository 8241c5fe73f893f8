#include "unix_listener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket_path.h"

namespace serve {
namespace {

enum class Found { kNothing, kLeftOver, kServed, kSomethingElse };

Found WhatIsAt(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Found::kNothing : Found::kSomethingElse;
    if (!S_ISSOCK(info.st_mode)) return Found::kSomethingElse;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Found::kSomethingElse;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Found::kSomethingElse;
    const int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int why = errno;
    close(fd);
    if (connected == 0) return Found::kServed;
    // Nobody listens: what a stopped or killed server leaves. Any other answer (a socket we
    // may not use) is someone's.
    return why == ECONNREFUSED ? Found::kLeftOver : Found::kServed;
}

}  // namespace

bool ListenLocal(const ServeConfig& config, HttpServer& http, std::string* path, std::string* note,
                 std::string* error) {
    path->clear();
    note->clear();
    if (config.socketOff) return true;
    const bool given = !config.socket.empty();
    const std::string where = given ? config.socket : kavril::DefaultSocketPath();
    // No runtime folder (a shell without a login session): TCP alone, as before there was a
    // socket; the start-up line names the socket when there is one.
    if (where.empty()) return true;
    std::string problem;
    if (where.size() >= sizeof(sockaddr_un{}.sun_path)) {
        problem = "unix:" + where + " is too long for a Unix socket (at most " +
                  std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes)";
    }
    switch (problem.empty() ? WhatIsAt(where) : Found::kNothing) {
    case Found::kNothing: break;
    case Found::kLeftOver: unlink(where.c_str()); break;
    case Found::kServed: problem = "another kavril serve listens on unix:" + where; break;
    case Found::kSomethingElse:
        problem = "unix:" + where + " is taken by something that is not a server's socket";
        break;
    }
    if (problem.empty() && http.BindLocal(where, &problem)) {
        *path = where;
        return true;
    }
    if (given) {
        *error = problem + " (stop it, or give --socket another path, or --no-socket)";
        return false;
    }
    *note = "kavril serve: warning: " + problem +
            "; this one has no Unix socket, so the tool does not come through it (give "
            "--socket PATH)";
    return true;
}

}  // namespace serve

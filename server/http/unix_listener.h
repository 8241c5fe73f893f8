// kavril serve's Unix socket: which path it takes, and whether it may take it.
#pragma once
#include <string>

#include "http_server.h"
#include "serve_options.h"

namespace serve {

// Listens on the configured socket (--socket PATH, [serve] socket) or the default one
// (socket_path.h), unless --no-socket. A socket left by a server that stopped is replaced. A
// path given that cannot be taken is an error; the default one taken only a note (two servers
// may serve different ports, and TCP still serves), and no default at all means no socket.
// `*path` is where it listens (empty for nowhere), `*note` what to log (empty for nothing).
bool ListenLocal(const ServeConfig& config, HttpServer& http, std::string* path, std::string* note,
                 std::string* error);

}  // namespace serve

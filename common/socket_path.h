// Where kavril serve listens on this machine besides TCP: a Unix socket for the tool and local
// scripts, mode 0660, with no token (the file's mode decides who may connect).
#pragma once
#include <string>
#include <vector>

namespace kavril {

const char kSocketName[] = "kavril.sock";
const char kServiceSocket[] = "/run/kavril/kavril.sock";

// The socket's path when none is given: $RUNTIME_DIRECTORY/kavril.sock under systemd (the
// service's RuntimeDirectory=, /run/kavril), else $XDG_RUNTIME_DIR/kavril.sock; empty when
// neither is set.
std::string DefaultSocketPath();

// Where the tool looks for a server, in turn: the configured path alone, or else
// $XDG_RUNTIME_DIR's and the service's.
std::vector<std::string> SocketPlaces(const std::string& configured);

}  // namespace kavril

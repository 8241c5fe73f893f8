// A kavril serve on this machine that serves the tool's port: found through its Unix socket
// and asked over HTTP there, with no token (the socket's mode decides who may connect). So the
// page, the API and the tool always agree on a port's word.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace served_port {

struct Served {
    std::string socket;     // where the server listens
    std::string name;       // what it calls the port
    nlohmann::json status;  // the port's status, as GET /api/ports/NAME shows it
    std::string refusedBy;  // kNotServed: the first socket that exists but refused this user
};

enum class Found { kServed, kNotServed, kFailed };

// Looks at `places` in turn for a server whose port has `device`: kServed with *served, or
// kNotServed where none does (nobody listens, or no server there serves the device), or
// kFailed with a message when a server there could not be asked.
Found Find(const std::vector<std::string>& places, const std::string& device, Served* served,
           std::string* error);

struct Reply {
    int status = 0;
    nlohmann::json body;  // discarded when it was no JSON
};

// PUT /api/ports/NAME with `body`. False, with a message, when the server gave no answer.
bool Put(const Served& served, const nlohmann::json& body, Reply* reply, std::string* error);

}  // namespace served_port

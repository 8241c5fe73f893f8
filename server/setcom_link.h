// How the server reaches setcom on this build: the only thing that differs between the native
// serial ports and the simulated boards. Every call comes from the queue's one thread.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "serve_options.h"

namespace serve {

struct CallResult {
    std::string report;
    bool transmitted = false;  // the bits reached a register
    std::string reason;        // why not, in words, when the build knows
    std::string hint;          // what a person can do about it
    std::string board;         // what the simulated board shows afterwards; empty on real ports
};

class SetcomLink {
public:
    virtual ~SetcomLink() = default;
    // Before serving; nothing is sent. False, with a message, when the ports cannot be served.
    virtual bool Prepare(const std::vector<PortConfig>& ports, std::string* error) = 0;
    virtual CallResult Call(const PortConfig& port, uint32_t word) = 0;
};

// The result of the setcom call just made, from the report and the library's reason.
CallResult ResultOfCall(std::string report);

// This build's link (setcom_link_native.cpp or setcom_link_sim.cpp).
std::unique_ptr<SetcomLink> MakeLink();

// The server over a build's link: parses ARGS, serves until SIGINT or SIGTERM. Exit status.
int Serve(int argc, char** argv, SetcomLink& link);

}  // namespace serve

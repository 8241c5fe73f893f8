// How the server reaches its ports on this build: the only thing that differs between the
// native serial ports and the simulated boards. Each port is held open through the port-handle
// entry (kavril_port.h) for as long as the server runs, so no other program can take it from
// under the page, and a word costs only its line changes.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "serve_options.h"
#include "word.h"

namespace serve {

using kavril::Word;

struct CallResult {
    std::string report;
    bool transmitted = false;  // the bits reached a register
    std::string reason;        // why not, in words, when the build knows
    std::string hint;          // what a person can do about it
    std::string board;         // what the simulated board shows afterwards; empty on real ports
    bool connected = true;     // the port is held open after the call
};

// One port, held open. Its calls come from one thread at a time (the port's worker); different
// ports are driven from different threads at once.
class PortLink {
public:
    virtual ~PortLink() = default;
    // Shifts out the low `bits` of `word`, as the wire carries them, and strobes them. A port
    // not open now is opened first; a port that went away is closed again (connected false).
    virtual CallResult Send(const Word& word, int bits) = 0;
    // Opens a port that is not open, sending nothing. True when it is open now.
    virtual bool Reopen() = 0;
    virtual bool IsOpen() const = 0;
    // Whether the open port's device is still there, sending nothing: a USB adapter pulled out
    // while idle. A port found gone is let go, as by Close.
    virtual bool StillThere() = 0;
    // Why the last open of a port not open now failed (a kavril_failure_reason; none once open).
    virtual int OpenRefusal() const = 0;
    // Lets the port go (as when its adapter is pulled); the next Send or Reopen opens it again.
    virtual void Close() = 0;
};

// This build's set of held ports, one PortLink each.
class PortLinks {
public:
    virtual ~PortLinks() = default;
    // Before serving: a PortLink for each of `ports`, opened where it can be (one that cannot
    // starts closed); nothing is sent. A port held from the last Prepare under the same device
    // stays open through it (a reload), the others are closed. False, with a message, when the
    // ports cannot be served.
    virtual bool Prepare(const std::vector<config::Port>& ports, std::string* error) = 0;
    // Port `index` of the last Prepare, kept until the next one.
    virtual PortLink& Port(size_t index) = 0;
};

// This build's ports (port_link_native.cpp or port_link_sim.cpp).
std::unique_ptr<PortLinks> MakeLink();

}  // namespace serve

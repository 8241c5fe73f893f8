// The port -p names, resolved in this one place for every way the tool sends: a name in the
// config (which wins over a device of the same name) stands for its device, bits, outputs,
// active-low outputs and driver; anything else is a device as typed. -n wins over a named
// port's bits, and --bitbang over its driver.
#pragma once
#include <string>
#include <vector>

#include "change.h"
#include "config.h"
#include "options.h"

namespace cli {

struct ToolPort {
    std::string name;    // the config's name, or the device as typed: the state file's key
    std::string device;  // as the library takes it
    std::vector<std::string> outputs;  // names of Q1, Q2, ...; may be fewer than the bits
    kavril::PortRules rules;           // its bits and active-low outputs
    bool named = false;                // a port of the config
    bool bitbang = false;              // the FTDI bit-bang driver, not setcom
};

// `typed`: -p as given, or the build's default port.
ToolPort ResolvePort(const Options& options, const std::string& typed,
                     const config::Config& settings);

// The options with the port's device, bits and driver, as the sends and the build's hooks
// (tool_build.h) read them.
Options AimedAt(Options options, const ToolPort& port);

}  // namespace cli

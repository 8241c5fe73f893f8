/*
 * Starts from the command line's values, lets a config entry found under the typed name replace
 * them, and copies the outcome back into the options.
 */
#include "tool_port.h"

namespace cli {

ToolPort ResolvePort(const Options& options, const std::string& typed,
                     const config::Config& settings) {
    ToolPort port;
    port.name = typed;
    port.device = typed;
    port.rules.bits = options.bits;
    port.bitbang = options.bitbang;
    if (const config::Port* named = config::FindPort(settings, typed)) {
        port.device = named->device;
        port.outputs = named->outputs;
        // bitsGiven decides, not the value: with 16 in the config, -n 8 gives 8 and no -n gives
        // 16.
        port.rules = config::RulesOf(*named, options.bitsGiven ? options.bits : named->bits);
        port.named = true;
        port.bitbang = port.bitbang || named->bitbang;
    }
    return port;
}

Options AimedAt(Options options, const ToolPort& port) {
    options.port = port.device;
    options.bits = port.rules.bits;
    options.bitbang = port.bitbang;
    return options;
}

}  // namespace cli

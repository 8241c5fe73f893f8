// C entry points into the simulated boards, for tests that load the host library through a
// C interface (the Python wrapper's). Null names are ignored rather than trusted.
#include <stdint.h>

#include "sim_board.h"

extern "C" {

// No ports, empty log.
void kavril_sim_reset(void) {
    sim::Reset();
}

// A port with a chain of `registers` CD4094s (at least one); replaces one of the same name.
void kavril_sim_add_port(const char* name, int registers) {
    if (name == nullptr) return;
    sim::PortSetup setup;
    setup.registers = registers > 1 ? registers : 1;
    sim::AddPort(name, setup);
}

// Outputs of the port's first four registers, Q1 of the first in bit 0; 0 for no such port.
uint32_t kavril_sim_outputs(const char* name) {
    return name == nullptr ? 0 : sim::Outputs(name);
}

// Ports opened and not yet closed.
int kavril_sim_open_handles(void) {
    return sim::OpenHandles();
}

}  // extern "C"

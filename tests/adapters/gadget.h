// The chip model as a real USB device inside the guest: a configfs gadget with one FunctionFS
// function, bound to dummy_hcd's UDC, so the host side of the same kernel enumerates it and
// binds the chip's own driver.
#pragma once
#include <stdint.h>

#include <string>

#include "chip_model.h"

namespace adapters {

class Gadget {
public:
    // Creates the gadget with the chip's identity and mounts its function at `mountPoint`;
    // throws std::runtime_error saying which step failed.
    Gadget(const Identity& id, const std::string& mountPoint);
    ~Gadget();

    // ep0 after the descriptors and strings are written, ready to bind.
    int Ep0() const { return ep0_; }
    // The endpoint file of the bulk OUT endpoint, opened.
    int OpenBulkOut() const;
    // Plugs into the first UDC (dummy_hcd's) and out again; Unplug is idempotent.
    void Plug();
    void Unplug();

private:
    std::string name_, dir_, mount_;
    int ep0_ = -1;
    int bulkOutNumber_ = 0;
    bool plugged_ = false;
};

}  // namespace adapters

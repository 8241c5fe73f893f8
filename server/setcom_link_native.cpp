// The native build: setcom over real serial ports, and why a call reached no register.
#include <string.h>

#include "KAVRIL.h"
#include "kavril_failure.h"
#include "serve.h"
#include "setcom_link.h"

namespace serve {
namespace {

const char* Failure(int failure) {
    switch (failure) {
    case KAVRIL_FAILURE_NO_DEVICE: return "no such serial device";
    case KAVRIL_FAILURE_PERMISSION: return "permission denied (the dialout group)";
    case KAVRIL_FAILURE_BUSY: return "in use by another program";
    case KAVRIL_FAILURE_NOT_SERIAL: return "not a serial port";
    case KAVRIL_FAILURE_NO_LINES: return "no control lines (DTR, RTS): nothing reached a register";
    case KAVRIL_FAILURE_GONE: return "went away during the call; the outputs may be half set";
    default: return "";
    }
}

class NativeLink : public SetcomLink {
public:
    bool Prepare(const std::vector<PortConfig>&, std::string*) override { return true; }

    CallResult Call(const PortConfig& port, uint32_t word) override {
        static const char sent[] = "zarn: data transmitted ";
        CallResult result;
        result.report = setcom(port.device.c_str(), &word, port.bits);
        int failure = kavril_failure();
        result.transmitted = strncmp(result.report.c_str(), sent, sizeof sent - 1) == 0 &&
                             failure == KAVRIL_FAILURE_NONE;
        result.reason = Failure(failure);
        if (failure != KAVRIL_FAILURE_NONE && kavril_failure_errno() != 0) {
            result.reason += std::string(": ") + strerror(kavril_failure_errno());
        }
        return result;
    }

    bool CycleOpen() const override { return false; }  // each call closes its port again
};

}  // namespace

std::unique_ptr<SetcomLink> MakeLink() {
    return std::make_unique<NativeLink>();
}

int Run(int argc, char** argv) {
    return Serve(argc, argv, *MakeLink());
}

}  // namespace serve

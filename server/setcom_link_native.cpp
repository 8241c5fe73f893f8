// The native build: setcom over real serial ports.
#include "KAVRIL.h"
#include "serve.h"
#include "setcom_link.h"

namespace serve {
namespace {

class NativeLink : public SetcomLink {
public:
    // Checks nothing: an unusable port first shows in Call's result.
    bool Prepare(const std::vector<PortConfig>&, std::string*) override { return true; }

    CallResult Call(const PortConfig& port, uint32_t word) override {
        // ResultOfCall must come right after setcom: it describes the call just made.
        std::string report = setcom(port.device.c_str(), &word, port.bits);
        return ResultOfCall(std::move(report));
    }
};

}  // namespace

std::unique_ptr<SetcomLink> MakeLink() {
    return std::make_unique<NativeLink>();
}

int Run(int argc, char** argv) {
    // The temporary link lives until Serve returns.
    return Serve(argc, argv, *MakeLink());
}

}  // namespace serve

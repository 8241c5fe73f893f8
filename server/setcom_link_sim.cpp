// The simulated build: a CD4094 board (one register per 8 bits) behind each named port.
#include <stdio.h>

#include "KAVRIL.h"
#include "port_name.h"
#include "serve.h"
#include "setcom_link.h"
#include "sim_board.h"

namespace serve {
namespace {

// The name the library opens: it upper-cases what it is given.
std::string BoardName(const std::string& device) {
    std::string upper(device.size() + 1, '\0');
    kavril::UpperName(device.c_str(), &upper[0]);
    upper.pop_back();
    return upper;
}

class SimLink : public SetcomLink {
public:
    bool Prepare(const std::vector<PortConfig>& ports, std::string*) override {
        sim::SetLogging(false);  // a long run would grow the log without end
        for (const PortConfig& port : ports) {
            sim::PortSetup setup;
            setup.registers = (port.bits + 7) / 8;
            sim::AddPort(BoardName(port.device), setup);
        }
        return true;
    }

    CallResult Call(const PortConfig& port, uint32_t word) override {
        CallResult result = ResultOfCall(setcom(port.device.c_str(), &word, port.bits));
        char board[16];
        snprintf(board, sizeof board, "%02X", sim::Outputs(BoardName(port.device)));
        result.board = board;
        return result;
    }

};

}  // namespace

std::unique_ptr<SetcomLink> MakeLink() {
    return std::make_unique<SimLink>();
}

int Run(int argc, char** argv) {
    return Serve(argc, argv, *MakeLink());
}

}  // namespace serve

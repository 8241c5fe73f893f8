// The simulated build: a CD4094 board (one register per 8 bits) behind each named port, held
// open through the port-handle entry over the stand-in, as the native build holds its ports.
#include <stdio.h>

#include <map>

#include "port_link.h"
#include "port_link_entry.h"
#include "port_name.h"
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

int Registers(int bits) {
    return (bits + 7) / 8;
}

class SimPort : public EntryPort {
public:
    SimPort(const std::string& device, int registers)
        : EntryPort(device), board_(BoardName(device)), registers_(registers) {}

    CallResult Send(const Word& word, int bits) override {
        CallResult result = EntryPort::Send(word, bits);
        result.board = Board();
        return result;
    }

    int Registers() const { return registers_; }

private:
    // Its outputs in hexadecimal, the last register first.
    std::string Board() const {
        char text[16];
        if (registers_ <= 4) {
            snprintf(text, sizeof text, "%02X", sim::Outputs(board_));
            return text;
        }
        std::string shown;
        for (int i = registers_; i-- > 0;) {
            snprintf(text, sizeof text, "%02X", sim::OutputsOf(board_, i));
            shown += text;
        }
        return shown;
    }

    const std::string board_;
    const int registers_;
};

class SimLinks : public PortLinks {
public:
    bool Prepare(const std::vector<config::Port>& ports, std::string*) override {
        sim::SetLogging(false);  // a long run would grow the log without end
        std::map<std::string, std::unique_ptr<SimPort>> held;
        for (auto& port : ports_) held[BoardName(port->Device())] = std::move(port);
        ports_.clear();
        for (const config::Port& port : ports) {
            const std::string board = BoardName(port.device);
            auto kept = held.find(board);
            if (kept != held.end() && kept->second &&
                kept->second->Registers() == Registers(port.bits)) {
                ports_.push_back(std::move(kept->second));
                continue;
            }
            if (kept != held.end()) kept->second.reset();  // closed before its board goes
            sim::PortSetup setup;
            setup.registers = Registers(port.bits);
            sim::AddPort(board, setup);
            ports_.push_back(std::make_unique<SimPort>(port.device, setup.registers));
        }
        return true;
    }

    PortLink& Port(size_t index) override { return *ports_.at(index); }

private:
    std::vector<std::unique_ptr<SimPort>> ports_;
};

}  // namespace

std::unique_ptr<PortLinks> MakeLink() {
    return std::make_unique<SimLinks>();
}

}  // namespace serve

// The native build: each port held open through the port-handle entry over real serial ports.
#include <map>

#include "port_link.h"
#include "port_link_entry.h"

namespace serve {
namespace {

class NativeLinks : public PortLinks {
public:
    bool Prepare(const std::vector<config::Port>& ports, std::string*) override {
        // What is held already stays held through a reload, with no moment for another
        // program to take it.
        std::map<std::string, std::unique_ptr<EntryPort>> held;
        for (auto& port : ports_) held[port->Device()] = std::move(port);
        ports_.clear();
        for (const config::Port& port : ports) {
            auto kept = held.find(port.device);
            if (kept != held.end() && kept->second) {
                ports_.push_back(std::move(kept->second));
            } else {
                ports_.push_back(std::make_unique<EntryPort>(port.device));
            }
        }
        return true;
    }

    PortLink& Port(size_t index) override { return *ports_.at(index); }

private:
    std::vector<std::unique_ptr<EntryPort>> ports_;
};

}  // namespace

std::unique_ptr<PortLinks> MakeLink() {
    return std::make_unique<NativeLinks>();
}

}  // namespace serve

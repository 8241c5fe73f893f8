// ADDRESS:PORT, as --listen and kavril.toml's listen take it: a numeric port, an IPv6 address
// in brackets ([::1]:8094). What the address may be (an IP, a name) is the server's to decide.
#pragma once
#include <string>

namespace kavril {

// The address without its brackets, and the port; false when `text` is not of that form.
bool SplitListenAddress(const std::string& text, std::string* host, int* port);

}  // namespace kavril

// A failed call in a sentence a person can act on, for standard error.
#pragma once
#include <string>

namespace cli {

// "PORT: REASON (system error). HINT"; empty for a call whose bits went out.
std::string Explain(const std::string& port, int reason, int error);

}  // namespace cli

// What the commands over single outputs show: a port's outputs with their names, as text for
// people or one JSON object for scripts, and which output an OUTPUT names.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_port.h"
#include "word.h"

namespace outputs_view {

// What is known of the port after the command.
struct Shown {
    bool known = false;  // the word is known
    kavril::Word word;
    bool called = false;  // a call was made (not for status)
    std::string report;   // the last call's, empty for none
    bool transmitted = false;
    std::string reason;  // why not, empty when it went out
    std::string hint;
    std::string keeper;  // who keeps the word: "kavril serve on unix:PATH" or "state file PATH"
    bool served = false;
    int pulseOutput = 0;  // a pulse's output (from 1) and length, 0 for none
    int pulseMs = 0;
};

// Bit 0 for Q1: OUTPUT as a name of `port`'s outputs or a number from 1 to its bits. False,
// with a message that lists what it could have been.
bool BitOf(const cli::ToolPort& port, const std::string& output, int* bit, std::string* error);

// Why a command that switches single outputs refuses a port whose word is not known, and what
// to do instead; `keeper` is the Shown's.
std::string NotKnown(const cli::ToolPort& port, const std::string& keeper);

// For people: the report (when a call was made), then the port's word and each output, its
// state and its name, a line each.
std::string Text(const cli::ToolPort& port, const Shown& shown);
// For scripts: {"port", "device", "bits", "word", "hex", "outputs": [{"output", "name", "on"}],
// "report", "transmitted", "reason", "hint", "served", "keeper"} and "pulse" for a pulse. As
// the HTTP API: "word" a number on ports of up to 53 bits (null above), "hex" on every port.
nlohmann::json Json(const cli::ToolPort& port, const Shown& shown);

}  // namespace outputs_view

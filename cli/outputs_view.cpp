/*
 * Translates between what the user types or reads and the bits of a port's word. BitOf turns a
 * typed OUTPUT into a bit, while Text and Json render the same Shown for people and for scripts. A
 * word that is not known becomes a sentence in the text and nulls in the JSON, never a row of
 * outputs that are off.
 */
#include "outputs_view.h"

#include <stdio.h>

#include <algorithm>

#include "output_name.h"
#include "tool_state.h"

namespace outputs_view {
namespace {

// What a JSON number holds exactly, as the HTTP API has it.
const int kMostNumberBits = 53;

// The list of names may be shorter than the port is wide; outputs past its end have an empty name.
std::string NameOf(const cli::ToolPort& port, int bit) {
    return bit < static_cast<int>(port.outputs.size()) ? port.outputs[bit] : "";
}

// Whole seconds are shortened, the rest stays exact: 2000 gives "2 s", 1500 gives "1500 ms".
std::string Seconds(int ms) {
    char text[32];
    if (ms % 1000 == 0) {
        snprintf(text, sizeof text, "%d s", ms / 1000);
    } else {
        snprintf(text, sizeof text, "%d ms", ms);
    }
    return text;
}

}  // namespace

bool BitOf(const cli::ToolPort& port, const std::string& output, int* bit, std::string* error) {
    *bit = kavril::OutputBit(port.outputs, port.rules.bits, output);
    // A negative bit means no match, and *bit stays negative when this returns false.
    if (*bit >= 0) return true;
    std::string names;
    // Stops at the shorter of width and list. With outputs pump and fan on 8 bits the message ends
    // "(its outputs: pump, fan; or a number from 1 to 8)".
    for (int q = 0; q < port.rules.bits && q < static_cast<int>(port.outputs.size()); ++q) {
        names += (names.empty() ? "" : ", ") + port.outputs[q];
    }
    *error = "no output '" + output + "' on " + port.name + " (" +
             (names.empty() ? "" : "its outputs: " + names + "; or ") + "a number from 1 to " +
             std::to_string(port.rules.bits) + ")";
    return false;
}

// Shared by the server's path and the state file's, so both refuse in the same words. The command
// it suggests replaces the whole word, which is why it works without the old one.
std::string NotKnown(const cli::ToolPort& port, const std::string& keeper) {
    return port.name +
           ": its word is not known yet, so switching one output would guess the others (the "
           "register cannot be read back; " +
           keeper + "). Send a whole word first: kavril -p " + port.name + " 0x00";
}

std::string Text(const cli::ToolPort& port, const Shown& shown) {
    std::string text;
    if (shown.called && !shown.report.empty()) text += shown.report + "\n";
    // Tested before the general case below, which would tell the user that nothing was sent yet
    // when the real reason is the width.
    if (!shown.known && !shown.served && port.rules.bits > tool_state::kMostBits) {
        return text + port.name + "  word not known (the tool keeps words of up to " +
               std::to_string(tool_state::kMostBits) + " bits; a kavril serve keeps wider ones; " +
               shown.keeper + ")\n";
    }
    if (!shown.known) {
        return text + port.name + "  word not known (nothing sent to it yet from here; " +
               shown.keeper + ")\n";
    }
    text += port.name + "  " + shown.word.Hex(port.rules.bits, 2) + "  (" + shown.keeper + ")\n";
    // The longest name sets the column for the pulse's note; as the maximum over the same names,
    // it keeps the padding below from going negative.
    size_t width = 0;
    for (int q = 0; q < port.rules.bits; ++q) width = std::max(width, NameOf(port, q).size());
    for (int q = 0; q < port.rules.bits; ++q) {
        char number[16];
        snprintf(number, sizeof number, "Q%-3d", q + 1);
        const bool on = shown.word.Test(q);
        // A named output reads "  Q8  on   pump"; for one without a name the trailing blanks are
        // stripped afterwards.
        std::string line = std::string("  ") + number + (on ? "on   " : "off  ") + NameOf(port, q);
        // Only a server switches the output off later by itself. In a pulse of the tool's own, the
        // tool is still waiting and prints again after the off.
        if (shown.pulseOutput == q + 1 && shown.served && on) {
            line.append(width - NameOf(port, q).size(), ' ');
            line += "  off again in " + Seconds(shown.pulseMs) + ", by the server";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

nlohmann::json Json(const cli::ToolPort& port, const Shown& shown) {
    using nlohmann::json;
    auto textOrNull = [](const std::string& text) { return text.empty() ? json() : json(text); };
    json outputs = json::array();
    for (int q = 0; q < port.rules.bits; ++q) {
        json output = {{"output", q + 1}, {"name", textOrNull(NameOf(port, q))}};
        // Null rather than false while the word is unknown, so that a script cannot take it for
        // off.
        output["on"] = shown.known ? json(shown.word.Test(q)) : json();
        outputs.push_back(output);
    }
    json object = {
        {"port", port.name},
        {"device", port.device},
        {"bits", port.rules.bits},
        {"word",
         shown.known && port.rules.bits <= kMostNumberBits ? json(shown.word.Low64()) : json()},
        {"hex", shown.known ? json(shown.word.Hex(port.rules.bits)) : json()},
        {"outputs", outputs},
        {"report", textOrNull(shown.report)},
        {"transmitted", shown.transmitted},
        {"reason", textOrNull(shown.reason)},
        {"hint", textOrNull(shown.hint)},
        {"served", shown.served},
        {"keeper", shown.keeper}};
    // The key is absent, not null, when there was no pulse.
    if (shown.pulseOutput > 0) {
        object["pulse"] = {{"output", shown.pulseOutput}, {"ms", shown.pulseMs}};
    }
    return object;
}

}  // namespace outputs_view

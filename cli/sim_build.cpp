// kavril-sim's ports are simulated boards: after the call the tool shows what the board
// did, as lamps, as a trace of line changes, or as a timing diagram.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_text.h"
#include "kavril_port.h"
#include "sim_board.h"
#include "timing_svg.h"
#include "tool_build.h"

namespace tool_build {
namespace {

// A PC's usual four ports, so that any other name shows the "not available." report.
const char* const kBoards[] = {"COM1", "COM2", "COM3", "COM4"};

// The diagram goes to a file beside the one asked for and is renamed into place once it is
// whole, so a call that sends nothing, or a crash, leaves an existing diagram as it was.
FILE* svgOut = nullptr;
std::string svgTemporary;

void RemoveTemporary() {
    if (svgOut != nullptr) fclose(svgOut);
    svgOut = nullptr;
    if (!svgTemporary.empty()) unlink(svgTemporary.c_str());
    svgTemporary.clear();
}

bool OpenTemporary(const std::string& file) {
    std::string pattern = file + ".XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) return false;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    svgTemporary = pattern;
    svgOut = fdopen(fd, "w");
    if (svgOut == nullptr) close(fd);
    atexit(RemoveTemporary);
    return svgOut != nullptr;
}

// The one board the call reached: the library upper-cases the name, so it may differ from
// what was typed.
const char* BoardReached() {
    for (const char* board : kBoards) {
        if (!sim::Trace(board).empty()) return board;
    }
    return nullptr;
}

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

const char* PortHelp() {
    return "serial port, COM1 to COM4 (default COM1)";
}
const char* UsageOptions() {
    return "  --simulate  the simulated boards (this build has no others)\n"
           "  --trace     also list every line change the board saw\n"
           "  --svg FILE  also write the call's timing diagram to FILE\n";
}
const char* UsageNotes() {
    return "Ports COM1 to COM4 each have a simulated board with as many CD4094s as BITS\n"
           "need (one for 8); after the report the tool shows their outputs as lamps, (*) lit\n"
           "and ( ) dark. 'kavril serve --help': the outputs as a web page and an HTTP API.\n";
}

bool ListPorts(FILE* out, std::string*) {
    for (const char* board : kBoards) fprintf(out, "%s  simulated CD4094\n", board);
    return true;
}

bool HandOn(const cli::Options&, char**, std::string*) {
    return true;
}

int Examine(const std::string& device) {
    return kavril_examine(device.c_str(), nullptr);
}

bool DefaultPort(std::string* port, std::string*) {
    *port = "COM1";
    return true;
}

bool Prepare(const cli::Options& options, std::string* error) {
    if (options.bitbang) {
        *error = "--bitbang drives an FTDI adapter; the simulated boards have none";
        return false;
    }
    if (!options.svgFile.empty() && !OpenTemporary(options.svgFile)) {
        RemoveTemporary();
        *error = "cannot write '" + options.svgFile + "'";
        return false;
    }
    // As many registers as the bits asked for need, so that every output shows.
    sim::PortSetup setup;
    setup.registers = (options.bits + 7) / 8;
    for (const char* board : kBoards) sim::AddPort(board, setup);
    return true;
}

bool Show(const cli::Options& options, FILE* out, std::string* error) {
    const char* board = BoardReached();
    if (board == nullptr) return true;
    const std::vector<sim::LineEvent>& events = sim::Trace(board);

    std::vector<uint8_t> registers;
    for (int r = 0; r < (options.bits + 7) / 8; ++r) registers.push_back(sim::OutputsOf(board, r));
    fputs(board_text::Lamps(board, registers).c_str(), out);
    if (options.trace) fputs(board_text::Trace(events).c_str(), out);
    if (svgOut == nullptr) return true;

    timing_svg::Timing timing;
    timing.title = "kavril " + Hex(options.values.at(0).word.Low32()) + " on " + board + ": " +
                   std::to_string(options.bits) + " bits, most significant first";
    timing.events = events;
    timing.bits = options.bits;
    std::string svg = timing_svg::Render(timing);
    bool written = fwrite(svg.data(), 1, svg.size(), svgOut) == svg.size();
    written = fclose(svgOut) == 0 && written;
    svgOut = nullptr;
    written = written && rename(svgTemporary.c_str(), options.svgFile.c_str()) == 0;
    if (written) svgTemporary.clear();
    RemoveTemporary();
    if (!written) *error = "the bits went out, but '" + options.svgFile + "' could not be written";
    return written;
}

}  // namespace tool_build

// The libFuzzer entry: each input is one setcom call, or two in a row, against a fresh
// stand-in. After every call it checks what must hold whatever the input: the report is the
// defined text for that name or word, the call log has the defined shape, every open was
// closed once, the caller's name and word are untouched, and an untroubled board shows the bits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KAVRIL.h"
#include "expected_call.h"
#include "fuzz_input.h"
#include "golden_cases.h"
#include "sim_board.h"

namespace {

void Require(bool ok, const char* what, const std::string& detail = "") {
    if (ok) return;
    fprintf(stderr, "setcom_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

// The stages of the first registers as the bits shifted so far leave them; unknown once a
// refused or vanished line change has left the board in some other state.
struct BoardModel {
    uint64_t stages = 0;
    uint64_t mask = 0;
    bool known = true;
};

// The calls of a port cycle that do not depend on the call, taken once from the golden
// table's own log builder: a cycle shifting "10" is open, three configuration steps, three
// idling calls, two bit triples, strobe and close.
struct CycleTexts {
    std::vector<std::string> configureAndIdle;
    std::string bitTriples[2][3];  // [bit][call]
    std::string strobe, close;
};

const CycleTexts& Texts() {
    static const CycleTexts texts = [] {
        golden::Case c{};
        c.device = "COM1";
        c.portOpens = true;
        c.bits = "01";
        std::vector<std::string> log = golden::ExpectedLog(c);
        CycleTexts t;
        t.configureAndIdle.assign(log.begin() + 1, log.begin() + 7);
        for (int call = 0; call < 3; ++call) {
            t.bitTriples[0][call] = log[7 + call];
            t.bitTriples[1][call] = log[10 + call];
        }
        t.strobe = log[13];
        t.close = log[14];
        return t;
    }();
    return texts;
}

// Compares the log with the defined one in place: building it anew for every call would
// cost most of a run.
bool LogHasTheShape(const std::string& device, bool opens, const std::string& bits, bool hasData,
                    std::string& detail) {
    const std::vector<std::string>& log = sim::Log();
    size_t at = 0;
    auto next = [&](const std::string& want) {
        if (at < log.size() && log[at] == want) return ++at, true;
        detail = "call " + std::to_string(at) + ": got " + (at < log.size() ? log[at] : "nothing") +
                 ", expected " + want;
        return false;
    };
    auto end = [&] {
        if (at == log.size()) return true;
        detail = "call " + std::to_string(at) + ": got " + log[at] + ", expected nothing";
        return false;
    };
    if (!hasData) return end();

    golden::Case open{};
    open.device = device.c_str();
    if (!next(golden::ExpectedLog(open).front())) return false;
    if (!opens) return end();
    const CycleTexts& texts = Texts();
    for (const std::string& call : texts.configureAndIdle) {
        if (!next(call)) return false;
    }
    for (char bit : bits) {
        for (const std::string& call : texts.bitTriples[bit == '1']) {
            if (!next(call)) return false;
        }
    }
    return next(texts.strobe) && next(texts.close) && end();
}

// Returns whether the device vanished during this call.
bool CheckOneCall(const fuzz::FuzzCall& call, const char* port, const uint32_t* data,
                  bool portOpens, const std::string& standInPort, BoardModel& board) {
    sim::ClearLog();
    int opensBefore = sim::OpenCount();
    int closesBefore = sim::CloseCount();

    const char* report = setcom(port, data, call.count);

    Require(report != nullptr, "the report is never null");
    std::string shown = fuzz::ShownName(port);
    std::string device = fuzz::DeviceName(shown);
    std::string bits = fuzz::BitsOnDtr(call.word, call.count);
    bool opens = data != nullptr && portOpens;

    std::string expected = data == nullptr ? fuzz::NoDataReport()
                           : opens         ? fuzz::TransmittedReport(call.word)
                                           : fuzz::NotAvailableReport(shown);
    Require(report == expected, "the report is the defined one",
            "got \"" + std::string(report) + "\", expected \"" + expected + "\"");

    std::string detail;
    Require(LogHasTheShape(device, opens, bits, data != nullptr, detail),
            "the call log has the defined shape", detail);

    int opened = sim::OpenCount() - opensBefore;
    Require(opened == (opens ? 1 : 0), "the port is opened once exactly when it can be");
    Require(sim::CloseCount() - closesBefore == opened, "every open is closed once");
    Require(sim::OpenHandles() == 0, "no handle is left open");
    Require(port == nullptr || call.name == port, "the caller's name is only read");
    Require(data == nullptr || *data == call.word, "the caller's word is only read");

    bool vanished = opens && call.setup.vanishAfterCalls >= 0 &&
                    call.setup.vanishAfterCalls < fuzz::CallsOnHandle(call.count);
    if (!opens) return false;
    if (call.setup.refuse != 0 || vanished) board.known = false;
    if (!board.known) return vanished;

    for (char bit : bits) board.stages = ((board.stages << 1) | (bit == '1' ? 1 : 0)) & board.mask;
    uint32_t outputs = sim::Outputs(standInPort);
    Require(
        outputs == static_cast<uint32_t>(board.stages), "the board shows the bits shifted",
        std::to_string(outputs) + " on the outputs, " + std::to_string(board.stages) + " expected");
    Require(sim::LinesOf(standInPort).brk, "the strobe is held through the close");
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    fuzz::FuzzCall call = fuzz::Decode(bytes, size);

    // Exactly the name's length, so any read past its NUL is out of bounds.
    std::unique_ptr<char[]> name(new char[call.name.size() + 1]);
    memcpy(name.get(), call.name.c_str(), call.name.size() + 1);
    const char* port = call.nullPort ? nullptr : name.get();
    uint32_t word = call.word;
    const uint32_t* data = call.nullData ? nullptr : &word;

    sim::Reset();
    std::string standInPort = fuzz::PortBehind(fuzz::DeviceName(fuzz::ShownName(port)));
    if (call.portOffered) sim::AddPort(standInPort, call.setup);
    bool portOpens = call.portOffered && !call.setup.heldElsewhere;

    BoardModel board;
    int registers = call.setup.registers < 4 ? call.setup.registers : 4;
    board.mask = (uint64_t(1) << (8 * registers)) - 1;

    bool vanished = CheckOneCall(call, port, data, portOpens, standInPort, board);
    if (call.secondCall) {
        // A vanished device stays gone; otherwise the port opens again.
        CheckOneCall(call, port, data, portOpens && !vanished, standInPort, board);
    }
    return 0;
}

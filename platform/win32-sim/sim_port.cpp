// The stand-in's communications calls, over simulated ports with CD4094 chains on their lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>

#include "call_text.h"
#include "cd4094.h"
#include "comm_api.h"
#include "sim_board.h"

namespace sim {
namespace {

// One simulated port and the board wired to it. Handles point straight at it, so it must outlive
// any handle in the table.
struct Port {
    PortSetup setup;
    // Starts with one register; AddPort puts in a chain of the requested length.
    Cd4094Chain chain;
    Lines lines;
    std::vector<LineEvent> trace;
    bool open = false;
    // Once set, it stays set: later calls and opens fail until AddPort or Reset discards this
    // port.
    bool vanished = false;
    int callsOnHandle = 0;
};

// The state shared by all ports and threads. The lock is recursive because CreateFileA calls
// OpenHandles while already holding it, which would deadlock on a plain mutex.
struct Board {
    // Ports held open by different threads are driven at once; the board is one.
    std::recursive_mutex lock;
    std::map<std::string, std::unique_ptr<Port>> ports;
    std::map<uintptr_t, Port*> handles;
    std::vector<std::string> log;
    bool logging = true;
    // Reset leaves this counter alone, so a handle kept from before a Reset does not match a new
    // one and is logged as wrong.
    uintptr_t nextHandle = 0x100;
    int opens = 0;
    int closes = 0;
    int mostOpen = 0;
};

Board& TheBoard() {
    // Built on first use, which C++ makes thread-safe, so no set-up call is needed before the
    // first port call.
    static Board board;
    return board;
}

using Hold = std::lock_guard<std::recursive_mutex>;

// A test that misuses the stand-in stops at once, rather than reading freed or made-up state.
[[noreturn]] void Misuse(const std::string& what) {
    fprintf(stderr, "sim: %s\n", what.c_str());
    abort();
}

// Callers hold the lock and have already checked the logging switch.
void Record(std::string call) {
    TheBoard().log.push_back(std::move(call));
}

Port* PortFor(const std::string& name) {
    auto found = TheBoard().ports.find(name);
    return found == TheBoard().ports.end() ? nullptr : found->second.get();
}

// Windows opens COM1..COM9 under the plain name, higher numbers only as \\.\COMn.
Port* Resolve(const char* name) {
    static const char prefix[] = "\\\\.\\";
    if (strncmp(name, prefix, 4) == 0) return PortFor(name + 4);
    // "COM1" has four characters and falls through to the plain lookup. "COM10" has five, with
    // only digits after COM, and is not found, while the prefixed form looks up "COM10".
    if (strncmp(name, "COM", 3) == 0 && strlen(name) > 4 &&
        strspn(name + 3, "0123456789") == strlen(name + 3)) {
        return nullptr;
    }
    return PortFor(name);
}

// A call on `handle`: logs it, and yields the port when the call may act on it.
// The text is only made when logging, so long runs cost little beyond the board itself.
template <typename Text>
Port* Begin(HANDLE handle, unsigned refuseBit, Text text) {
    auto found = TheBoard().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == TheBoard().handles.end()) {
        if (TheBoard().logging) Record(calltext::OnWrongHandle(text()));
        return nullptr;
    }
    // Logged before the vanished and refusal checks, so a call that fails still appears in the
    // log.
    if (TheBoard().logging) Record(text());
    Port* port = found->second;
    if (port->vanished) return nullptr;
    // With vanishAfterCalls at 2, the first two calls see counts 0 and 1 and go on; the third sees
    // 2, marks the port vanished and fails. Refused calls count too. A negative setting turns this
    // off.
    if (port->setup.vanishAfterCalls >= 0 &&
        port->callsOnHandle++ >= port->setup.vanishAfterCalls) {
        port->vanished = true;
        return nullptr;
    }
    return (port->setup.refuse & refuseBit) ? nullptr : port;
}

// Changes one line, then shows the chain all three levels. A call that Begin turns down leaves the
// lines, chain and trace untouched.
template <typename Text>
BOOL Drive(HANDLE handle, unsigned refuseBit, Text text, void (*change)(Lines&)) {
    Port* port = Begin(handle, refuseBit, text);
    if (port == nullptr) return FALSE;
    change(port->lines);
    // DTR is the data, RTS the clock and break the strobe. Only a rise of RTS shifts: setting it
    // while already high moves nothing, so a sender must clear it between bits.
    port->chain.Drive(port->lines.dtr, port->lines.rts, port->lines.brk);
    // The trace follows the logging switch as the log does. The event is made after the chain has
    // moved, so its outputs include the effect of this call.
    if (TheBoard().logging)
        port->trace.push_back(LineEvent{text(), port->lines, port->chain.Outputs(),
                                        std::chrono::steady_clock::now()});
    return TRUE;
}

}  // namespace

void Reset() {
    Hold hold(TheBoard().lock);
    Board& board = TheBoard();
    board.ports.clear();
    // The handles point into the ports just destroyed, so both tables are emptied under the same
    // hold of the lock.
    board.handles.clear();
    board.log.clear();
    board.logging = true;
    board.opens = 0;
    board.closes = 0;
    board.mostOpen = 0;
}

void AddPort(const std::string& name, PortSetup setup) {
    Hold hold(TheBoard().lock);
    auto existing = TheBoard().ports.find(name);
    // Replacing the entry destroys the old Port, and an open handle would then point at freed
    // memory.
    if (existing != TheBoard().ports.end() && existing->second->open) {
        Misuse("AddPort(\"" + name + "\") while that port is open");
    }
    auto port = std::make_unique<Port>();
    port->setup = setup;
    port->chain = Cd4094Chain(setup.registers);
    TheBoard().ports[name] = std::move(port);
}

const std::vector<std::string>& Log() {
    Hold hold(TheBoard().lock);
    return TheBoard().log;
}
void ClearLog() {
    Hold hold(TheBoard().lock);
    // Empties only the shared log; each port keeps its trace.
    TheBoard().log.clear();
}
void SetLogging(bool on) {
    Hold hold(TheBoard().lock);
    TheBoard().logging = on;
}

int OpenHandles() {
    Hold hold(TheBoard().lock);
    return static_cast<int>(TheBoard().handles.size());
}
int MostOpenAtOnce() {
    Hold hold(TheBoard().lock);
    return TheBoard().mostOpen;
}
int OpenCount() {
    Hold hold(TheBoard().lock);
    return TheBoard().opens;
}
int CloseCount() {
    Hold hold(TheBoard().lock);
    return TheBoard().closes;
}

Lines LinesOf(const std::string& name) {
    Hold hold(TheBoard().lock);
    Port* port = PortFor(name);
    // An unknown port reads as all lines low, the same as a new one.
    return port ? port->lines : Lines{};
}

uint32_t Outputs(const std::string& name) {
    Hold hold(TheBoard().lock);
    Port* port = PortFor(name);
    return port ? port->chain.Outputs() : 0;
}

uint8_t OutputsOf(const std::string& name, int registerIndex) {
    Hold hold(TheBoard().lock);
    Port* port = PortFor(name);
    if (port == nullptr) return 0;
    // The chain indexes its latches without a range check, so the index is checked here first.
    if (registerIndex < 0 || registerIndex >= port->chain.Registers()) {
        Misuse("OutputsOf(\"" + name + "\", " + std::to_string(registerIndex) + "): the port has " +
               std::to_string(port->chain.Registers()) + " register(s)");
    }
    return port->chain.OutputsOf(registerIndex);
}

const std::vector<LineEvent>& Trace(const std::string& name) {
    Hold hold(TheBoard().lock);
    // Static, so the returned reference stays valid when there is no such port.
    static const std::vector<LineEvent> none;
    Port* port = PortFor(name);
    return port ? port->trace : none;
}

void Unplug(const std::string& name) {
    Hold hold(TheBoard().lock);
    if (Port* port = PortFor(name)) port->vanished = true;
}

void Plug(const std::string& name) {
    Hold hold(TheBoard().lock);
    Port* port = PortFor(name);
    if (port != nullptr && port->open) Misuse("Plug(\"" + name + "\") while its old handle is open");
    if (port != nullptr) port->vanished = false;
}

}  // namespace sim

using namespace sim;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    Hold hold(TheBoard().lock);
    if (TheBoard().logging) {
        Record(calltext::Open(name, access, share, security != nullptr, disposition, flags,
                              templateFile != nullptr));
    }
    Port* port = name ? Resolve(name) : nullptr;
    bool exclusive = share == 0;
    // As on Windows, a serial port opens only with no sharing and OPEN_EXISTING. Access, flags and
    // template are logged but not tested.
    if (port == nullptr || port->vanished || port->setup.heldElsewhere || port->open ||
        disposition != OPEN_EXISTING || !exclusive) {
        return INVALID_HANDLE_VALUE;
    }
    port->open = true;
    // The count starts again with each open, so vanishAfterCalls applies to each handle
    // separately.
    port->callsOnHandle = 0;
    uintptr_t handle = TheBoard().nextHandle++;
    TheBoard().handles[handle] = port;
    ++TheBoard().opens;
    if (OpenHandles() > TheBoard().mostOpen) TheBoard().mostOpen = OpenHandles();
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS t) {
    Hold hold(TheBoard().lock);
    // Begin runs the lambda before it returns, so capturing the caller's pointer is enough. The
    // structure is read only when logging is on.
    auto text = [t] {
        return calltext::Timeouts(t->ReadIntervalTimeout, t->ReadTotalTimeoutMultiplier,
                                  t->ReadTotalTimeoutConstant, t->WriteTotalTimeoutMultiplier,
                                  t->WriteTotalTimeoutConstant);
    };
    return Begin(file, kRefuseTimeouts, text) != nullptr;
}

BOOL WINAPI SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    Hold hold(TheBoard().lock);
    return Begin(file, kRefuseQueues, [=] { return calltext::Queues(inQueue, outQueue); }) !=
           nullptr;
}

BOOL WINAPI SetCommState(HANDLE file, LPDCB dcb) {
    Hold hold(TheBoard().lock);
    static_assert(sizeof(DCB) == 28, "DCB must keep Windows' 28-byte layout");
    auto text = [dcb] {
        unsigned char bytes[28];
        // Copied as raw bytes so the text shows the memory layout itself. The settings are only
        // logged: the DTR and RTS control fields do not move the simulated lines.
        memcpy(bytes, dcb, sizeof bytes);
        return calltext::State(bytes);
    };
    return Begin(file, kRefuseState, text) != nullptr;
}

BOOL WINAPI EscapeCommFunction(HANDLE file, DWORD function) {
    Hold hold(TheBoard().lock);
    auto text = [function] { return calltext::Escape(function); };
    switch (function) {
    case SETRTS: return Drive(file, kRefuseSetRts, text, [](Lines& l) { l.rts = true; });
    case CLRRTS: return Drive(file, kRefuseClearRts, text, [](Lines& l) { l.rts = false; });
    case SETDTR: return Drive(file, kRefuseSetDtr, text, [](Lines& l) { l.dtr = true; });
    case CLRDTR: return Drive(file, kRefuseClearDtr, text, [](Lines& l) { l.dtr = false; });
    // An unknown code is still logged and counted towards vanishing, but no line changes and the
    // answer is FALSE whatever Begin yields.
    default: Begin(file, ~0u, text); return FALSE;
    }
}

BOOL WINAPI ClearCommBreak(HANDLE file) {
    Hold hold(TheBoard().lock);
    return Drive(file, kRefuseClearBreak, calltext::ClearBreak, [](Lines& l) { l.brk = false; });
}

BOOL WINAPI SetCommBreak(HANDLE file) {
    Hold hold(TheBoard().lock);
    return Drive(file, kRefuseSetBreak, calltext::SetBreak, [](Lines& l) { l.brk = true; });
}

BOOL WINAPI ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT) {
    Hold hold(TheBoard().lock);
    if (errors != nullptr) *errors = 0;
    return Begin(file, 0, calltext::ClearError) != nullptr;
}

// The lines keep their levels through the close, as the board sees them.
BOOL WINAPI CloseHandle(HANDLE object) {
    Hold hold(TheBoard().lock);
    auto& handles = TheBoard().handles;
    auto found = handles.find(reinterpret_cast<uintptr_t>(object));
    if (found == handles.end()) {
        if (TheBoard().logging) Record(calltext::OnWrongHandle(calltext::Close()));
        return FALSE;
    }
    if (TheBoard().logging) Record(calltext::Close());
    // There is no vanished check, so a port whose device has gone can still be closed and its
    // handle released.
    Port* port = found->second;
    port->open = false;
    handles.erase(found);
    ++TheBoard().closes;
    // The handle is already out of the table, so closing again after this FALSE is logged as a
    // wrong handle.
    return (port->setup.refuse & kRefuseClose) ? FALSE : TRUE;
}

}  // extern "C"

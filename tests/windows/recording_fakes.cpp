/*
 * Stands in for the KERNEL32 serial calls: each fake turns its arguments into a line of text and
 * appends it to log, touching no device. The caller clears log and sets portOpens before a run,
 * then compares log with what it expected. portOpens decides only what the open returns; the call
 * is logged either way.
 */
#include "recording_fakes.h"

#include <string.h>

#include "call_text.h"

namespace fakes {

std::vector<std::string> log;
bool portOpens = true;

namespace {

// A made-up value that the fakes only compare; it names no real Windows object.
HANDLE const kPort = reinterpret_cast<HANDLE>(0x4B41);

// Shared by the fakes that take a handle. A call on a handle other than kPort is still logged and
// still succeeds, but its text goes through OnWrongHandle first.
BOOL Record(HANDLE file, const std::string& call) {
    log.push_back(file == kPort ? call : calltext::OnWrongHandle(call));
    return TRUE;
}

HANDLE WINAPI FakeCreateFileA(LPCSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
    log.push_back(calltext::Open(name, access, share, security != nullptr, disposition, flags,
                                 templateFile != nullptr));
    return portOpens ? kPort : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FakeSetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS t) {
    return Record(file,
                  calltext::Timeouts(t->ReadIntervalTimeout, t->ReadTotalTimeoutMultiplier,
                                     t->ReadTotalTimeoutConstant, t->WriteTotalTimeoutMultiplier,
                                     t->WriteTotalTimeoutConstant));
}

BOOL WINAPI FakeSetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    return Record(file, calltext::Queues(inQueue, outQueue));
}

BOOL WINAPI FakeSetCommState(HANDLE file, LPDCB dcb) {
    // The structure is handed on as its raw bytes, so the bit flags reach the text along with the
    // other fields.
    unsigned char bytes[28];
    static_assert(sizeof(DCB) == sizeof bytes, "Windows' DCB is 28 bytes");
    memcpy(bytes, dcb, sizeof bytes);
    return Record(file, calltext::State(bytes));
}

BOOL WINAPI FakeEscapeCommFunction(HANDLE file, DWORD function) {
    return Record(file, calltext::Escape(function));
}

BOOL WINAPI FakeClearCommBreak(HANDLE file) {
    return Record(file, calltext::ClearBreak());
}
BOOL WINAPI FakeSetCommBreak(HANDLE file) {
    return Record(file, calltext::SetBreak());
}
BOOL WINAPI FakeCloseHandle(HANDLE file) {
    return Record(file, calltext::Close());
}

}  // namespace

// Built once on first use and constant after that, so an index means the same function when the
// caller patches and when it restores.
const std::vector<Import>& Imports() {
    static const std::vector<Import> imports = {
        {"CreateFileA", reinterpret_cast<void*>(FakeCreateFileA)},
        {"SetCommTimeouts", reinterpret_cast<void*>(FakeSetCommTimeouts)},
        {"SetupComm", reinterpret_cast<void*>(FakeSetupComm)},
        {"SetCommState", reinterpret_cast<void*>(FakeSetCommState)},
        {"EscapeCommFunction", reinterpret_cast<void*>(FakeEscapeCommFunction)},
        {"ClearCommBreak", reinterpret_cast<void*>(FakeClearCommBreak)},
        {"SetCommBreak", reinterpret_cast<void*>(FakeSetCommBreak)},
        {"CloseHandle", reinterpret_cast<void*>(FakeCloseHandle)},
    };
    return imports;
}

}  // namespace fakes

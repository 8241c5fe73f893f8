// The port-handle entry: one port of its own per handle, set up once, driven word after word,
// through the serial driver (port.h) or the bit-bang one (port_ftdi.h), whose operations go
// by the same names. Nothing here is shared between handles, so handles on different threads
// never meet.
#include "kavril_port.h"

#include <stdlib.h>
#include <string.h>

#include "entry_report.h"
#include "kavril_failure.h"
#include "port.h"
#include "port_cycle.h"
#include "port_ftdi.h"
#include "port_name.h"
#include "text_buffer.h"

using namespace kavril;

struct kavril_port {
    Port* port;             // the serial driver's, or
    BitbangPort* bitbang;   // the bit-bang driver's: one of the two
    TextBuffer names;  // what `name` points into
    PortName name;
};

namespace {

void Tell(int* out, int value) {
    if (out != nullptr) *out = value;
}

// Opens and sets up the handle's port. A port without lines counts as opened for setcom, but
// has been closed again by then: here it is not open.
bool Open(Port& port, const char* device) {
    if (!OpenPort(port, device)) return false;
    SetUpPort(port);
    return IsOpen(port);
}

bool Open(BitbangPort& port, const char* device) {
    return OpenPort(port, device);
}

void Free(kavril_port* handle) {
    DeletePort(handle->port);
    DeleteBitbangPort(handle->bitbang);
    free(handle->names.data);
    free(handle);
}

bool BitAt(const uint8_t* bits, size_t bytes, size_t k) {
    return ((bits[bytes - 1 - k / 8] >> (k % 8)) & 1u) != 0;
}

// Either driver's handle, with the driver's port made by `make`.
template <typename AnyPort>
kavril_port* OpenHandle(const char* name, AnyPort* (*make)(), AnyPort* kavril_port::*field,
                        int* reason, int* error) {
    Tell(reason, KAVRIL_FAILURE_NONE);
    Tell(error, 0);
    if (name == nullptr || name[0] == '\0') {
        Tell(reason, KAVRIL_FAILURE_BAD_ARGUMENT);
        return nullptr;
    }
    kavril_port* handle = static_cast<kavril_port*>(calloc(1, sizeof(kavril_port)));
    AnyPort* port = handle != nullptr ? make() : nullptr;
    if (port != nullptr) {
        handle->*field = port;
        handle->name = PreparePortName(name, handle->names);
    }
    if (port == nullptr || handle->name.device == nullptr) {
        if (handle != nullptr) Free(handle);
        Tell(reason, KAVRIL_FAILURE_NO_MEMORY);
        return nullptr;
    }
    if (!Open(*port, handle->name.device)) {
        const PortFailure failure = FailureOf(*port);
        Tell(reason, failure.reason);
        Tell(error, failure.error);
        Free(handle);
        return nullptr;
    }
    return handle;
}

// The break off, the bits, the break on, on whichever driver the handle has.
template <typename AnyPort>
int Send(kavril_port& handle, AnyPort& port, const uint8_t* bits, size_t count, char* report,
         size_t size, int* error) {
    // Gone since the last word: the same name may lead to the adapter plugged in again.
    if (!IsOpen(port) && !Open(port, handle.name.device)) {
        const PortFailure failure = FailureOf(port);
        WriteNotAvailable(handle.name.shown, report, size);
        Tell(error, failure.error);
        return failure.reason;
    }

    const size_t bytes = (count + 7) / 8;
    ClearBreak(port);
    for (size_t k = count; k-- > 0;) ShiftBit(port, BitAt(bits, bytes, k));
    SetBreak(port);

    const PortFailure failure = FailureOf(port);
    WriteTransmitted(bits, bytes, report, size);
    Tell(error, failure.error);
    return failure.reason;
}

}  // namespace

extern "C" kavril_port* kavril_open(const char* name, int* reason, int* error) {
    return OpenHandle(name, NewPort, &kavril_port::port, reason, error);
}

extern "C" kavril_port* kavril_open_bitbang(const char* name, int* reason, int* error) {
    return OpenHandle(name, NewBitbangPort, &kavril_port::bitbang, reason, error);
}

extern "C" int kavril_send(kavril_port* handle, const uint8_t* bits, size_t count, char* report,
                           size_t size, int* error) {
    Tell(error, 0);
    if (handle == nullptr || bits == nullptr || count < 1 || count > KAVRIL_PORT_MOST_BITS ||
        (report == nullptr && size > 0)) {
        WriteBadArgument(report, size);
        return KAVRIL_FAILURE_BAD_ARGUMENT;
    }
    if (handle->bitbang != nullptr) {
        return Send(*handle, *handle->bitbang, bits, count, report, size, error);
    }
    return Send(*handle, *handle->port, bits, count, report, size, error);
}

extern "C" int kavril_examine(const char* name, int* error) {
    Tell(error, 0);
    if (name == nullptr || name[0] == '\0') return KAVRIL_FAILURE_BAD_ARGUMENT;
    TextBuffer names = {nullptr, 0};
    const PortName port = PreparePortName(name, names);
    if (port.device == nullptr) {
        free(names.data);
        return KAVRIL_FAILURE_NO_MEMORY;
    }
    const PortFailure found = ExamineDevice(port.device);
    free(names.data);
    Tell(error, found.error);
    return found.reason;
}

extern "C" int kavril_check(kavril_port* handle, int* error) {
    Tell(error, 0);
    if (handle == nullptr) return KAVRIL_FAILURE_BAD_ARGUMENT;
    // The bit-bang chip is off its tty while held: no hang-up to see until a transfer fails.
    const bool there = handle->bitbang != nullptr ? IsOpen(*handle->bitbang)
                                                  : StillThere(*handle->port);
    if (there) return KAVRIL_FAILURE_NONE;
    const int lastError = handle->bitbang != nullptr ? FailureOf(*handle->bitbang).error
                                                     : FailureOf(*handle->port).error;
    Tell(error, lastError);
    return KAVRIL_FAILURE_GONE;
}

extern "C" void kavril_close(kavril_port* handle) {
    if (handle != nullptr) Free(handle);
}

// The port-handle entry: one Port of its own per handle, set up once, driven word after word.
// Nothing here is shared between handles, so handles on different threads never meet.
#include "kavril_port.h"

#include <stdlib.h>
#include <string.h>

#include "entry_report.h"
#include "kavril_failure.h"
#include "port.h"
#include "port_cycle.h"
#include "port_name.h"
#include "text_buffer.h"

using namespace kavril;

struct kavril_port {
    Port* port;
    TextBuffer names;  // what `name` points into
    PortName name;
};

namespace {

void Tell(int* out, int value) {
    if (out != nullptr) *out = value;
}

// Opens and sets up the handle's port. A port without lines counts as opened for setcom, but
// has been closed again by then: here it is not open.
bool Open(kavril_port& handle) {
    if (!OpenPort(*handle.port, handle.name.device)) return false;
    SetUpPort(*handle.port);
    return IsOpen(*handle.port);
}

void Free(kavril_port* handle) {
    DeletePort(handle->port);
    free(handle->names.data);
    free(handle);
}

bool BitAt(const uint8_t* bits, size_t bytes, size_t k) {
    return ((bits[bytes - 1 - k / 8] >> (k % 8)) & 1u) != 0;
}

}  // namespace

extern "C" kavril_port* kavril_open(const char* name, int* reason, int* error) {
    Tell(reason, KAVRIL_FAILURE_NONE);
    Tell(error, 0);
    if (name == nullptr || name[0] == '\0') {
        Tell(reason, KAVRIL_FAILURE_BAD_ARGUMENT);
        return nullptr;
    }
    kavril_port* handle = static_cast<kavril_port*>(calloc(1, sizeof(kavril_port)));
    if (handle != nullptr) handle->port = NewPort();
    if (handle != nullptr && handle->port != nullptr) {
        handle->name = PreparePortName(name, handle->names);
    }
    if (handle == nullptr || handle->port == nullptr || handle->name.device == nullptr) {
        if (handle != nullptr) Free(handle);
        Tell(reason, KAVRIL_FAILURE_NO_MEMORY);
        return nullptr;
    }
    if (!Open(*handle)) {
        const PortFailure failure = FailureOf(*handle->port);
        Tell(reason, failure.reason);
        Tell(error, failure.error);
        Free(handle);
        return nullptr;
    }
    return handle;
}

extern "C" int kavril_send(kavril_port* handle, const uint8_t* bits, size_t count, char* report,
                           size_t size, int* error) {
    Tell(error, 0);
    if (handle == nullptr || bits == nullptr || count < 1 || count > KAVRIL_PORT_MOST_BITS ||
        (report == nullptr && size > 0)) {
        WriteBadArgument(report, size);
        return KAVRIL_FAILURE_BAD_ARGUMENT;
    }
    Port& port = *handle->port;
    // Gone since the last word: the same name may lead to the adapter plugged in again.
    if (!IsOpen(port) && !Open(*handle)) {
        const PortFailure failure = FailureOf(port);
        WriteNotAvailable(handle->name.shown, report, size);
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

extern "C" void kavril_close(kavril_port* handle) {
    if (handle != nullptr) Free(handle);
}

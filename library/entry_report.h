// The port-handle entry's reports, in setcom's words, written into the caller's buffer and cut
// to fit: no storage of the library's own, so ports on different threads never share one.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace kavril {

// `word` is `bytes` bytes, most significant first, shown as one number.
void WriteTransmitted(const uint8_t* word, size_t bytes, char* out, size_t size);
void WriteNotAvailable(const char* shownName, char* out, size_t size);
void WriteBadArgument(char* out, size_t size);

}  // namespace kavril

/*
 * Grows a buffer by doubling from 64 bytes, keeping its contents, and never shrinks it.
 */
#include "text_buffer.h"

#include <stdlib.h>

namespace kavril {

bool Reserve(TextBuffer& buffer, size_t size) {
    if (size <= buffer.capacity) return true;
    // From empty, asking for 100 gives 128; where doubling would overflow, exactly `size` is
    // taken.
    size_t capacity = buffer.capacity < 64 ? 64 : buffer.capacity;
    while (capacity < size) capacity = capacity > (size_t)-1 / 2 ? size : capacity * 2;
    char* grown = static_cast<char*>(realloc(buffer.data, capacity));
    if (grown == nullptr) return false;
    buffer.data = grown;
    buffer.capacity = capacity;
    return true;
}

}  // namespace kavril

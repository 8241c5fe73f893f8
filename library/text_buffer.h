// A growable byte buffer over the C runtime: the library stays free of libstdc++.
#pragma once
#include <stddef.h>

namespace kavril {

struct TextBuffer {
    char* data;
    size_t capacity;
};

// Makes room for at least `size` bytes. False, with the old buffer kept, when memory is short.
bool Reserve(TextBuffer& buffer, size_t size);

}  // namespace kavril

/*
 * Turns toolkit colours into GDI colours and brushes; the top bit marks a system colour, whose
 * index sits in the low byte.
 */
#include "Graphics.h"

namespace {
bool IsSystemColor(TColor color) { return (color & 0x80000000u) != 0; }
}  // namespace

COLORREF ColorToRGB(TColor color) {
    return IsSystemColor(color) ? GetSysColor(color & 0xFF) : static_cast<COLORREF>(color);
}

HBRUSH ColorBrush(TColor color, bool* owned) {
    *owned = !IsSystemColor(color);
    return *owned ? CreateSolidBrush(color) : GetSysColorBrush(color & 0xFF);
}

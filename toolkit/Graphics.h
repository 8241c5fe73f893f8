// Colours and fonts as the forms describe them, turned into GDI values.
#pragma once
#include <windows.h>

// System colours are flagged like the platform's own toolkit does, plain values are RGB.
enum TColor : DWORD {
    clBtnFace = 0x80000000u | COLOR_BTNFACE,
    clWindowText = 0x80000000u | COLOR_WINDOWTEXT,
};

COLORREF ColorToRGB(TColor color);
// Shared system brushes need no freeing; a plain colour gets a brush the caller deletes.
HBRUSH ColorBrush(TColor color, bool* owned);

struct TFont {
    const char* Name = "Tahoma";
    int Height = -11;  // pixels at 96 dpi; negative: character height, as in LOGFONT
    TColor Color = clWindowText;
};

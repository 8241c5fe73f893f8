// A picture of a window as it is on the screen, saved as a 24-bit BMP.
#pragma once
#include <windows.h>

bool SaveWindowBitmap(HWND window, const char* path);

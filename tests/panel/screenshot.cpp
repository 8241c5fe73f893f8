/*
 * Copies a window's rectangle from the screen into a memory bitmap and writes that out behind the
 * two BMP headers, so whatever covers the window is in the picture too.
 */
#include "screenshot.h"

#include <stdio.h>

bool SaveWindowBitmap(HWND window, const char* path) {
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = w;
    // A positive height means bottom-up rows, the order a BMP file uses, so the bits can be
    // written unchanged.
    header.biHeight = h;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BOOL copied = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    // Rows are padded to four bytes: 5 pixels are 15 bytes, stored as 16.
    int stride = (w * 3 + 3) & ~3;
    header.biSizeImage = stride * h;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + header.biSizeImage;
    bool saved = false;
    if (copied && bits) {
        if (FILE* out = fopen(path, "wb")) {
            saved = fwrite(&file, sizeof file, 1, out) == 1 && fwrite(&header, sizeof header, 1, out) == 1 &&
                    fwrite(bits, header.biSizeImage, 1, out) == 1;
            // Closes first, so the file is closed even after a failed write and a failed final
            // flush counts.
            saved = fclose(out) == 0 && saved;
        }
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}

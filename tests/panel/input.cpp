#include "input.h"

void ClickAt(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    // Absolute mouse coordinates run from 0 to 65535 across the primary screen.
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    INPUT in[3] = {};
    for (INPUT& i : in) {
        i.type = INPUT_MOUSE;
        i.mi.dx = MulDiv(x, 65535, w - 1);
        i.mi.dy = MulDiv(y, 65535, h - 1);
    }
    // Every event carries the position: a late pointer event from the X server must not move
    // the press or the release elsewhere.
    const DWORD at = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[0].mi.dwFlags = at;
    in[1].mi.dwFlags = at | MOUSEEVENTF_LEFTDOWN;
    in[2].mi.dwFlags = at | MOUSEEVENTF_LEFTUP;
    SendInput(3, in, sizeof in[0]);
}

void PressKey(WORD key) {
    INPUT in[2] = {};
    for (INPUT& i : in) {
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = key;
        i.ki.wScan = static_cast<WORD>(MapVirtualKeyA(key, MAPVK_VK_TO_VSC));
    }
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof in[0]);
}

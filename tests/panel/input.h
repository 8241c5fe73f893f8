// Real input, as a user gives it: the mouse at a window's centre, keys on the keyboard.
#pragma once
#include <windows.h>

void ClickAt(HWND window);
void PressKey(WORD key);

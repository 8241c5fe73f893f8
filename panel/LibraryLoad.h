// Loads a library from the program's own folder or the system folder, never from the current
// directory or PATH, where anyone could plant a file of the same name.
#pragma once
#include <windows.h>

HMODULE LoadBesideProgram(const char* fileName);

// Handles this process holds, and the folder it was started from: shared by the Windows tests.
#pragma once
#include <windows.h>

#include <string>

DWORD HandleCount();
std::string ProgramFolder();

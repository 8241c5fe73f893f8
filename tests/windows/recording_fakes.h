// Stand-ins for the DLL's KERNEL32 communications imports that record each call in the
// call_text form, so the real DLL can be held against the golden logs.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace fakes {

extern std::vector<std::string> log;
extern bool portOpens;  // what the next CreateFileA answers

struct Import {
    const char* name;
    void* fake;
};
const std::vector<Import>& Imports();

}  // namespace fakes

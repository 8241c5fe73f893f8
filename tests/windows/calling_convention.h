// What a call to setcom must leave as it found it under the build's calling convention.
// Each build compiles the one source for its machine (see CMakeLists.txt).
#pragma once
#include "check.h"
#include "shipped_dll.h"

void CheckCallingConvention(Checks& t, Setcom setcom);

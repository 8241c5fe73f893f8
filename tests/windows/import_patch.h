// Replaces entries of a loaded module's import address table, found by imported name.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct ImportedModule {
    std::string name;
    std::vector<std::string> functions;
};

// The modules and functions `module` imports, as its import directory names them.
std::vector<ImportedModule> ListImports(HMODULE module);

// Points `module`'s import of `dll`!`function` at `replacement`; returns the old address,
// or null when there is no such import.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

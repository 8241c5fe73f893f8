/*
 * Walks the import directory of a module already loaded in this process, straight from its headers
 * in memory. One loop hands each import made by name to a callback, with the address of its slot
 * in the import address table. ListImports gathers the names; PatchImport overwrites one slot, so
 * only calls this module makes through that slot are redirected.
 */
#include "import_patch.h"

#include <string.h>

namespace {

template <typename T>
T* At(HMODULE module, DWORD rva) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

const IMAGE_IMPORT_DESCRIPTOR* FirstImport(HMODULE module) {
    auto dos = At<IMAGE_DOS_HEADER>(module, 0);
    auto nt = At<IMAGE_NT_HEADERS>(module, dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    return dir.VirtualAddress ? At<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress) : nullptr;
}

// Names come from OriginalFirstThunk: under Wine the bound addresses are thunks of kernel32,
// not the functions GetProcAddress would give. Thunks are pointer-sized: the test program is
// built for the DLL's machine, so the native IMAGE_THUNK_DATA reads PE32 and PE32+ alike.
template <typename Visit>
void ForEachImport(HMODULE module, Visit visit) {
    for (auto desc = FirstImport(module); desc && desc->Name != 0; ++desc) {
        const char* dll = At<const char>(module, desc->Name);
        auto names = At<IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk);
        auto slots = At<IMAGE_THUNK_DATA>(module, desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name to read, and its entry holds a number instead of an
            // offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto byName =
                At<IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
            visit(dll, reinterpret_cast<const char*>(byName->Name), &slots->u1.Function);
        }
    }
}

}  // namespace

std::vector<ImportedModule> ListImports(HMODULE module) {
    std::vector<ImportedModule> modules;
    ForEachImport(module, [&](const char* dll, const char* function, ULONG_PTR*) {
        // Functions of one descriptor arrive together, so comparing with the last entry is enough
        // to start a new one.
        if (modules.empty() || modules.back().name != dll) modules.push_back({dll, {}});
        modules.back().functions.push_back(function);
    });
    return modules;
}

void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    void* old = nullptr;
    ForEachImport(module, [&](const char* d, const char* f, ULONG_PTR* slot) {
        // Once a slot is replaced and old is set, later matches are left alone.
        if (old != nullptr || _stricmp(d, dll) != 0 || strcmp(f, function) != 0) return;
        DWORD protection;
        // The table may be mapped read-only, so the page is made writable for the store and its
        // former protection put back afterwards.
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
        old = reinterpret_cast<void*>(*slot);
        *slot = reinterpret_cast<ULONG_PTR>(replacement);
        VirtualProtect(slot, sizeof *slot, protection, &protection);
    });
    return old;
}

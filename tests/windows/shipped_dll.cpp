/*
 * Loads KAVRIL.dll by a full path built from the running program's own folder and looks up its
 * setcom entry; separately, it counts the handles this process holds. The count comes from
 * GetProcessHandleCount when that gives a nonzero answer, and otherwise from a walk through the
 * system-wide handle table.
 */
#include "shipped_dll.h"

namespace {

std::string ProgramFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    // The trailing separator is kept so a file name can be appended directly; without any
    // separator, npos + 1 wraps to 0 and the folder is empty.
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// The system's handle table, filtered to this process.
struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
typedef LONG(WINAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
const ULONG kSystemHandleInformation = 16;

DWORD HandlesInSystemTable() {
    auto query = reinterpret_cast<QuerySystemInformation>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation"));
    if (query == nullptr) return 0;
    std::string buffer(1 << 16, '\0');
    ULONG needed = 0;
    // Any nonzero status doubles the buffer, starting from 64 KiB; a failure at 64 MiB gives up
    // with 0.
    while (query(kSystemHandleInformation, &buffer[0], buffer.size(), &needed) != 0) {
        if (buffer.size() >= (1u << 26)) return 0;
        buffer.resize(buffer.size() * 2);
    }
    auto table = reinterpret_cast<const HandleTable*>(buffer.data());
    DWORD count = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        if (table->entries[i].ownerPid == GetCurrentProcessId()) ++count;
    }
    return count;
}

// Wine 8 answers GetProcessHandleCount with 0 whatever is open; the system table is real.
}  // namespace

DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
    return HandlesInSystemTable();
}

ShippedDll LoadShippedDll() {
    ShippedDll dll;
    dll.path = ProgramFolder() + "KAVRIL.dll";
    dll.module = LoadLibraryA(dll.path.c_str());
    dll.setcom = dll.module ? reinterpret_cast<Setcom>(
                                  reinterpret_cast<void*>(GetProcAddress(dll.module, "setcom")))
                            : nullptr;
    return dll;
}

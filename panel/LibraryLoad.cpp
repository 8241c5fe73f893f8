#include "LibraryLoad.h"

#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace {

// Windows without the search flags refuses them; the program's folder by full path is as safe.
HMODULE LoadByFullPath(const char* fileName) {
    // Longer folders are refused rather than cut short: a cut path could name another file.
    wchar_t path[1024];
    const DWORD room = sizeof path / sizeof path[0];
    DWORD length = GetModuleFileNameW(nullptr, path, room);
    if (length == 0 || length >= room) return nullptr;
    while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
    for (const char* c = fileName; *c; ++c) {
        if (length + 1 >= room) return nullptr;
        path[length++] = static_cast<wchar_t>(*c);
    }
    path[length] = L'\0';
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

HMODULE LoadBesideProgram(const char* fileName) {
    HMODULE module = LoadLibraryExA(
        fileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? module : LoadByFullPath(fileName);
}

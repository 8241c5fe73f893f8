#include "LibraryLoad.h"

#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif
#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

namespace {

const DWORD kRoom = 1024;

// `folder` holds `length` characters ending in a separator; the file name goes after it.
// Longer paths are refused rather than cut short: a cut path could name another file, and a
// path without a folder would be searched for like a bare name.
HMODULE LoadFrom(wchar_t* folder, DWORD length, const char* fileName) {
    if (length == 0 || (folder[length - 1] != L'\\' && folder[length - 1] != L'/')) return nullptr;
    for (const char* c = fileName; *c; ++c) {
        if (length + 1 >= kRoom) return nullptr;
        folder[length++] = static_cast<wchar_t>(*c);
    }
    folder[length] = L'\0';
    return LoadLibraryExW(folder, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE LoadFromProgramFolder(const char* fileName) {
    wchar_t path[kRoom];
    DWORD length = GetModuleFileNameW(nullptr, path, kRoom);
    if (length == 0 || length >= kRoom) return nullptr;
    while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
    return LoadFrom(path, length, fileName);
}

HMODULE LoadFromSystemFolder(const char* fileName) {
    wchar_t path[kRoom];
    UINT length = GetSystemDirectoryW(path, kRoom - 1);
    if (length == 0 || length >= kRoom - 1) return nullptr;
    if (path[length - 1] != L'\\') path[length++] = L'\\';
    return LoadFrom(path, length, fileName);
}

}  // namespace

// Windows without the search flags refuses them; the same two folders by full path are as safe.
HMODULE LoadBesideProgram(const char* fileName) {
    HMODULE module = LoadLibraryExA(
        fileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) module = LoadFromProgramFolder(fileName);
    if (module == nullptr) module = LoadFromSystemFolder(fileName);
    return module;
}

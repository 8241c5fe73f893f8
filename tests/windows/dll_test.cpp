// The shipped KAVRIL.dll as a Windows program sees it: its exports, calling convention and
// version record, the golden cases through recording fakes, and Wine's own serial code.
// Run through tools/wine-run with COM1 and COM12 mapped to pseudo-terminals.
#include <windows.h>

#include <string>
#include <vector>

#include "calling_convention.h"
#include "check.h"
#include "golden_cases.h"
#include "shipped_dll.h"
#include "import_patch.h"
#include "recording_fakes.h"

namespace {

void CheckExports(Checks& t, HMODULE dll) {
    t.Expect(GetProcAddress(dll, "setcom") != nullptr, "setcom is exported by name");
    // A 32-bit __stdcall function with three 4-byte arguments is decorated as _setcom@12, since 3
    // * 4 = 12 bytes. Neither that form nor the one without the underscore may be found.
    t.Expect(
        GetProcAddress(dll, "_setcom@12") == nullptr && GetProcAddress(dll, "setcom@12") == nullptr,
        "no decorated name is exported");

    // The native headers: the DLL only loads into a program of its own machine.
    auto base = reinterpret_cast<BYTE*>(dll);
    // A module handle is the address the image is loaded at, and the header fields hold offsets
    // from it, so each table is reached by adding its offset to base.
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    t.ExpectEqual(reinterpret_cast<const char*>(base + exports->Name), "KAVRIL.dll",
                  "the export table names the module");
    // AddressOfNames leads to an array of offsets, so a name takes two additions to base. The
    // count is compared first, so names[0] is read only when there is exactly one name.
    auto names = reinterpret_cast<DWORD*>(base + exports->AddressOfNames);
    t.Expect(exports->NumberOfNames == 1 &&
                 std::string(reinterpret_cast<char*>(base + names[0])) == "setcom",
             "setcom is the only export");

    for (const ImportedModule& module : ListImports(dll)) {
        t.Expect(_stricmp(module.name.c_str(), "KERNEL32.dll") == 0 ||
                     _stricmp(module.name.c_str(), "msvcrt.dll") == 0,
                 "imports only KERNEL32 and msvcrt", module.name);
    }
}

// Reads one string field through the ANSI calls. A file with no record, a failed read and an
// absent field all give an empty string, which then fails the caller's comparison.
std::string VersionText(const std::string& path, const char* field) {
    DWORD ignored;
    std::vector<char> info(GetFileVersionInfoSizeA(path.c_str(), &ignored));
    if (info.empty() || !GetFileVersionInfoA(path.c_str(), 0, info.size(), info.data())) return "";
    char* value;
    UINT length;
    // The block name is the language and code page in hex: 0419, then 04e3, which is 1251.
    // CheckVersionRecord expects the same pair in the Translation entry.
    std::string query = std::string("\\StringFileInfo\\041904e3\\") + field;
    if (!VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        return "";
    return value;
}

void CheckVersionRecord(Checks& t, HMODULE dll, const std::string& path) {
    DWORD ignored;
    std::vector<char> info(
        GetFileVersionInfoSizeW(std::wstring(path.begin(), path.end()).c_str(), &ignored));
    if (!t.Expect(!info.empty(), "the DLL has a version record")) return;
    GetFileVersionInfoW(std::wstring(path.begin(), path.end()).c_str(), 0, info.size(),
                        info.data());

    VS_FIXEDFILEINFO* fixed;
    UINT length;
    VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length);
    // Each DWORD packs two 16-bit parts, high word first: 0x00010000 is 1.0, and the zero low
    // DWORD adds .0.0.
    t.Expect(fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0 &&
                 fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0,
             "file and product version 1.0.0.0");

    WORD* translation;
    VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                   reinterpret_cast<void**>(&translation), &length);
    t.Expect(length >= 4 && translation[0] == 0x0419 && translation[1] == 1251,
             "translation Russian, 1251");

    const wchar_t expected[] = L"Библиотека расширителя COM-порта на сдвиговом регистре CD4094";
    wchar_t* description;
    bool found = VerQueryValueW(info.data(), L"\\StringFileInfo\\041904e3\\FileDescription",
                                reinterpret_cast<void**>(&description), &length);
    t.Expect(found && std::wstring(description) == expected,
             "the Cyrillic description reads back exactly");

    // The wide text is converted to the process's ANSI code page, so the expectation follows the
    // environment. The length -1 makes the conversion include the closing zero.
    char ansi[256];
    WideCharToMultiByte(CP_ACP, 0, expected, -1, ansi, sizeof ansi, nullptr, nullptr);
    t.ExpectEqual(VersionText(path, "FileDescription"), ansi, "the ANSI description matches");
    t.ExpectEqual(VersionText(path, "OriginalFilename"), "KAVRIL.dll", "original file name");
    t.ExpectEqual(VersionText(path, "FileVersion"), "1.0.0.0", "file version text");
    t.ExpectEqual(VersionText(path, "ProductVersion"), "1.0.0.0", "product version text");

    HRSRC resource = FindResourceExA(dll, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), 0x0419);
    t.Expect(resource != nullptr, "the version resource is in language 0x0419");
}

// Swaps the DLL's KERNEL32 imports for the fakes, replays the cases and puts the old addresses
// back. CheckRealPorts runs next on the same loaded DLL and needs the real calls.
void CheckGoldenCases(Checks& t, HMODULE dll, Setcom setcom) {
    std::vector<void*> originals;
    for (const fakes::Import& import : fakes::Imports()) {
        // A null result is stored too, so that originals[i] still belongs to Imports()[i] when the
        // addresses are restored.
        originals.push_back(PatchImport(dll, "KERNEL32.dll", import.name, import.fake));
        t.Expect(originals.back() != nullptr, std::string("the DLL imports ") + import.name);
    }

    for (const golden::Case& c : golden::Cases()) {
        // The log and the open result are globals shared with the fakes; without this reset one
        // case's calls would count against the next.
        fakes::log.clear();
        fakes::portOpens = c.portOpens;
        uint32_t word = c.word;
        std::string report = setcom(c.port, c.hasData ? &word : nullptr, c.count);
        t.ExpectEqual(report, c.report, c.behaviour);

        std::vector<std::string> expected = golden::ExpectedLog(c);
        // Finds the first call that differs. When one log is a prefix of the other, i stops at the
        // shorter length: with 3 calls expected and only the first 2 recorded, the detail reads
        // "call 2: got nothing".
        size_t i = 0;
        while (i < expected.size() && i < fakes::log.size() && expected[i] == fakes::log[i]) ++i;
        std::string detail = "call " + std::to_string(i) + ": got " +
                             (i < fakes::log.size() ? fakes::log[i] : "nothing") + ", expected " +
                             (i < expected.size() ? expected[i] : "nothing");
        t.Expect(fakes::log == expected, std::string(c.behaviour) + " (call log)", detail);
    }

    for (size_t i = 0; i < originals.size(); ++i) {
        if (originals[i]) PatchImport(dll, "KERNEL32.dll", fakes::Imports()[i].name, originals[i]);
    }
}

// Wine's serial code on pseudo-terminals: a pty refuses line changes, which setcom ignores.
void CheckRealPorts(Checks& t, Setcom setcom) {
    uint32_t word = 0xA5;
    t.ExpectEqual(setcom("COM1", &word, 8), "zarn: data transmitted A5",
                  "a mapped COM1 takes the word");
    t.ExpectEqual(setcom("com12", &word, 8), "zarn: data transmitted A5",
                  "a mapped COM12 opens too");
    t.ExpectEqual(setcom("COM7", &word, 8), "zarn: COM7 not available.", "an unmapped COM7");

    // Counted after the calls above, so whatever the first opens set up is in both counts. One
    // handle lost per call would show as a difference of 50.
    DWORD before = HandleCount();
    for (int i = 0; i < 50; ++i) setcom("COM1", &word, 8);
    DWORD after = HandleCount();
    t.Expect(before > 0, "the process's handles can be counted");
    t.Expect(before == after, "real calls leave no handle open",
             std::to_string(before) + " before, " + std::to_string(after) + " after");
}

}  // namespace

// A DLL that does not load ends the run at once, while a missing setcom skips only the checks that
// call it; the exports and the version record are still examined.
int main() {
    Checks t;
    ShippedDll shipped = LoadShippedDll();
    if (!t.Expect(shipped.module != nullptr, "KAVRIL.dll loads", shipped.path)) return t.Finish();
    HMODULE dll = shipped.module;
    Setcom setcom = shipped.setcom;

    CheckExports(t, dll);
    if (setcom != nullptr) {
        CheckCallingConvention(t, setcom);
        CheckGoldenCases(t, dll, setcom);
        CheckRealPorts(t, setcom);
    }
    CheckVersionRecord(t, dll, shipped.path);
    return t.Finish();
}

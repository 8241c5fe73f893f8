/*
 * Starts a panel in a process of its own, finds its form and controls, and reads their state from
 * outside. Launch fills process, form and remote_, and a walk over the form's children then fills
 * boxes and status; the queries need both steps to have succeeded. Button states come back as
 * message results, while status bar data goes through remote_, a buffer inside the panel's process
 * that is copied out afterwards. The destructor ends a panel that is still running.
 */
#include "remote_panel.h"

#include <commctrl.h>
#include <string.h>
#include <tlhelp32.h>

#include <vector>

namespace {

// Carries the question and the answer through EnumWindows. A null className accepts any class, and
// found stays null when nothing matches.
struct Search {
    DWORD processId;
    const char* className;
    HWND found;
};

BOOL CALLBACK MatchTopLevel(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // TRUE goes on to the next window. Hidden windows are passed over, so a form is found only
    // once it is shown.
    if (owner != search->processId || !IsWindowVisible(window)) return TRUE;
    if (search->className && ClassOf(window) != search->className) return TRUE;
    search->found = window;
    // Ends the enumeration, so the first match is the one kept.
    return FALSE;
}

const SIZE_T kRemoteBytes = 4096;

}  // namespace

HWND FindProcessWindow(DWORD processId, const char* className) {
    Search search = {processId, className, nullptr};
    EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Text beyond 255 characters is cut off; a failed call leaves the empty string.
std::string WindowText(HWND window) {
    char text[256] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string ClassOf(HWND window) {
    char name[256] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

RemotePanel::~RemotePanel() {
    if (process.hProcess) {
        if (Alive()) TerminateProcess(process.hProcess, 1);
        // Freeing the buffer needs the process handle, so this comes before the handles are
        // closed.
        if (remote_) VirtualFreeEx(process.hProcess, remote_, 0, MEM_RELEASE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

bool RemotePanel::Start(const PanelStart& start) {
    return Launch(start, "TForm") && FindWindows();
}

// Only boxes[0] is filled, as the bare panel has one check box; queries that go through all eight,
// such as CheckedWord, are for a panel begun with Start.
bool RemotePanel::StartBare(const std::string& program) {
    if (!Launch({program, "", ""}, "BarePanel")) return false;
    for (HWND child = GetWindow(form, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        std::string kind = ClassOf(child);
        if (kind == "Button") boxes[0] = child;
        if (kind == STATUSCLASSNAMEA) status = child;
    }
    return boxes[0] && status;
}

bool RemotePanel::Launch(const PanelStart& start, const char* formClass) {
    std::string environment;
    if (!start.pathPrefix.empty()) {
        // A copy of our environment with PATH replaced.
        char* block = GetEnvironmentStringsA();
        // The block is a run of zero-terminated entries closed by an empty one. The + 1 copies
        // each entry's own zero along with it.
        for (const char* entry = block; *entry; entry += strlen(entry) + 1)
            if (_strnicmp(entry, "PATH=", 5) != 0) environment.append(entry, strlen(entry) + 1);
        char path[8192] = "";
        GetEnvironmentVariableA("PATH", path, sizeof path);
        environment += "PATH=" + start.pathPrefix + ";" + path;
        // The first zero ends the PATH entry, the second ends the block.
        environment.push_back('\0');
        environment.push_back('\0');
        FreeEnvironmentStringsA(block);
    }
    std::string command = "\"" + start.program + "\"";
    STARTUPINFOA info = {};
    info.cb = sizeof info;
    if (!CreateProcessA(start.program.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                        environment.empty() ? nullptr : &environment[0],
                        start.cwd.empty() ? nullptr : start.cwd.c_str(), &info, &process))
        return false;
    WaitForInputIdle(process.hProcess, 10000);
    // An idle process may not have shown its form yet, so the search is repeated up to 1000 times,
    // 10 ms apart.
    for (int tries = 0; tries < 1000 && !form; ++tries) {
        form = FindProcessWindow(process.dwProcessId, formClass);
        if (!form) Sleep(10);
    }
    remote_ = VirtualAllocEx(process.hProcess, nullptr, kRemoteBytes, MEM_COMMIT | MEM_RESERVE,
                             PAGE_READWRITE);
    return form && remote_;
}

bool RemotePanel::FindWindows() {
    // The caption decides the index, not the order of the children: the box labelled "5" becomes
    // boxes[5].
    for (HWND child = GetWindow(form, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        std::string kind = ClassOf(child), caption = WindowText(child);
        if (kind == "TCheckBox" && caption.size() == 1 && caption[0] >= '0' && caption[0] <= '7')
            boxes[caption[0] - '0'] = child;
        else if (kind == "TStatusBar")
            status = child;
    }
    for (HWND box : boxes)
        if (!box) return false;
    return status != nullptr;
}

// Posts the same message as the window's close button and allows 10 seconds for the exit. On false
// the process is left running for the destructor to end.
bool RemotePanel::Close() {
    if (form) PostMessageA(form, WM_CLOSE, 0, 0);
    return WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0;
}

bool RemotePanel::Alive() const {
    // A process handle is signalled once the process has exited, so a timeout on a zero wait means
    // it still runs.
    return process.hProcess && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
}

// WM_NULL does nothing, but the panel's thread answers it only when it is back to taking messages.
// The timeout keeps a hung panel from blocking the caller, who is not told of it.
void RemotePanel::Sync() const {
    DWORD_PTR ignored;
    SendMessageTimeoutA(form, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
}

// SB_GETTEXT writes into the caller's buffer, so the buffer must live in the panel's process.
std::string RemotePanel::StatusText() {
    // The low word is the length; the high word holds the drawing style.
    LRESULT length = LOWORD(SendMessageA(status, SB_GETTEXTLENGTHA, 0, 0));
    if (length <= 0) return "";
    // The control also writes a closing zero, so 4095 characters are the most that fit.
    if (static_cast<SIZE_T>(length) >= kRemoteBytes) return "<status text too long>";
    SendMessageA(status, SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(remote_));
    std::vector<char> text(length + 1, '\0');
    SIZE_T read = 0;
    ReadProcessMemory(process.hProcess, remote_, text.data(), length, &read);
    return std::string(text.data(), read);
}

int RemotePanel::StatusParts(int* firstRightEdge) {
    int edges[8] = {};
    // The 8 is the room in edges; the result is the bar's own number of parts.
    int parts = static_cast<int>(SendMessageA(status, SB_GETPARTS, 8, reinterpret_cast<LPARAM>(remote_)));
    SIZE_T read = 0;
    ReadProcessMemory(process.hProcess, remote_, edges, sizeof edges, &read);
    *firstRightEdge = edges[0];
    return parts;
}

bool RemotePanel::Checked(int box) const {
    return SendMessageA(boxes[box], BM_GETCHECK, 0, 0) == BST_CHECKED;
}

unsigned RemotePanel::CheckedWord() const {
    unsigned word = 0;
    for (int n = 0; n < 8; ++n)
        if (Checked(n)) word |= 1u << n;
    return word;
}

// Goes through all modules even after a match, since two directories can each supply one of that
// name. Full paths are appended to paths, each followed by a space.
bool RemotePanel::HasModuleNamed(const char* fileName, std::string* paths) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process.dwProcessId);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
        if (_stricmp(entry.szModule, fileName) == 0) {
            found = true;
            *paths += std::string(entry.szExePath) + " ";
        }
    }
    CloseHandle(snapshot);
    return found;
}

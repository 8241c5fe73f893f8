// The yardstick for the panel's click: one check box and a status bar in plain Win32, whose
// click handler makes the same setcom call and shows its report. Whatever the panel costs
// beyond this is the toolkit's.
#include <windows.h>
#include <commctrl.h>
#include <stdint.h>

namespace {

// The stdcall signature has to match the library's export, because GetProcAddress returns an
// untyped address and the cast checks nothing.
typedef const char*(__stdcall* Setcom)(const char*, const uint32_t*, int32_t);

Setcom setcom = nullptr;
HWND box = nullptr;
HWND status = nullptr;
uint32_t word = 0;

// Takes the directory from this executable's own path and loads the library by full path, so the
// current directory and PATH have no say in which copy is found. On a failure setcom stays null
// and a click shows "no setcom".
void LoadBeside() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    while (length > 0 && path[length - 1] != '\\') --length;
    // length is now the directory part with its backslash, or 0 if there is none. sizeof counts
    // the closing zero, so 11 more bytes are needed: 249 + 11 just fits MAX_PATH, 250 + 11 does
    // not.
    if (length == 0 || length + sizeof "KAVRIL.dll" > MAX_PATH) return;
    lstrcpyA(path + length, "KAVRIL.dll");
    HMODULE dll = LoadLibraryA(path);
    if (dll) setcom = reinterpret_cast<Setcom>(reinterpret_cast<void*>(GetProcAddress(dll, "setcom")));
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && reinterpret_cast<HWND>(lParam) == box && HIWORD(wParam) == BN_CLICKED) {
        // An auto check box flips before it sends BN_CLICKED, so this reads the new state.
        word = SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
        const char* report = setcom ? setcom("COM1", &word, 8) : "no setcom";
        SendMessageA(status, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>(report));
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&classes);
    LoadBeside();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = Procedure;
    wc.hInstance = instance;
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = "BarePanel";
    RegisterClassA(&wc);
    // StartBare in remote_panel.cpp finds the window by this class name.
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, "BarePanel", "bare panel",
                                  WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 270, 90,
                                  nullptr, nullptr, instance, nullptr);
    box = CreateWindowExA(0, "Button", "0", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 8,
                          8, 25, 17, window, nullptr, instance, nullptr);
    status = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                             nullptr, instance, nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}

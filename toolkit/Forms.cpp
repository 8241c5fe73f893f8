/*
 * Implements the top-level form and the application's message loop. Create makes the hidden
 * window, its font and its controls, lays them out and then fires OnCreate; Run shows the main
 * form and dispatches messages until a quit arrives. In between, WndProc routes notifications to
 * the children, paints the background, repeats the layout on resizing and remembers the keyboard
 * focus. Destroying the main form posts the quit message that ends Run.
 */
#include "Forms.h"

#include <commctrl.h>

#include "Dpi.h"

TApplication Application;

void TApplication::Initialize() {
    // The bar classes include the status bar, whose class must exist before TStatusBar can be
    // registered on top of it, so this has to run before any form with one is created.
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&classes);
    ScreenDpi();
}

int TApplication::Run() {
    // MainForm stays null when no form was created successfully.
    if (MainForm == nullptr) return 1;
    MainForm->Show();
    MSG message;
    BOOL got;
    while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        // Tab, the arrow keys and Space behave as in any dialog.
        if (MainForm->Handle() && IsDialogMessageA(MainForm->Handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // -1: the queue itself failed, and message holds nothing.
    return got < 0 ? 1 : static_cast<int>(message.wParam);
}

TWindowKind& TForm::Kind() const {
    static TWindowKind kind = {"TForm", nullptr};
    return kind;
}

DWORD TForm::Style() const {
    DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    if (BorderStyle == bsSizeable) style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    return style | WS_THICKFRAME;
}

DWORD TForm::ExStyle() const {
    DWORD style = WS_EX_CONTROLPARENT;
    if (BorderStyle == bsSizeToolWin) style |= WS_EX_TOOLWINDOW;
    if (FormStyle == fsStayOnTop) style |= WS_EX_TOPMOST;
    if (AlphaBlend) style |= WS_EX_LAYERED;
    return style;
}

void TForm::Place(int* x, int* y, int width, int height) const {
    *x = *y = CW_USEDEFAULT;
    if (Position != poScreenCenter) return;
    HMONITOR monitor = DefaultMonitor == dmPrimary
                           ? MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)
                           : MonitorFromWindow(GetActiveWindow(), MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    // On failure the CW_USEDEFAULT position set above stands, and the system chooses the place.
    if (!GetMonitorInfoA(monitor, &info)) return;
    // The whole monitor, taskbar included: a 400 wide window on a 1920 wide primary monitor gets x
    // 760.
    const RECT& area = info.rcMonitor;
    *x = area.left + (area.right - area.left - width) / 2;
    *y = area.top + (area.bottom - area.top - height) / 2;
}

bool TForm::Create() {
    // AdjustWindowRectEx grows the client rectangle outwards, so left and top can turn negative
    // and the window size is the difference of the edges.
    RECT frame = {0, 0, Scale(ClientWidth), Scale(ClientHeight)};
    AdjustWindowRectEx(&frame, Style(), FALSE, ExStyle());
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    int x, y;
    Place(&x, &y, width, height);
    // Made before the window, since WndProc paints with brush_ as soon as messages arrive.
    brush_ = ColorBrush(Color, &ownsBrush_);
    if (!CreateHandle(nullptr, x, y, width, height)) return false;
    // A layered window does not appear until its attributes have been set.
    if (AlphaBlend) SetLayeredWindowAttributes(Handle(), 0, AlphaBlendValue, LWA_ALPHA);

    font_ = CreateFontA(Scale(Font.Height), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, Font.Name);
    if (!CreateChildren(font_)) {
        // Destroying the window also frees the font and brush through WM_NCDESTROY. No quit is
        // posted, because CreateForm sets MainForm only after Create succeeds.
        DestroyWindow(Handle());
        return false;
    }
    RECT client;
    GetClientRect(Handle(), &client);
    // A WM_SIZE sent while the window was being made found no child windows to place.
    LayOutChildren(client.right, client.bottom);
    OnCreate(this);
    return true;
}

void TForm::Show() {
    ShowWindow(Handle(), SW_SHOWNORMAL);
    UpdateWindow(Handle());
}

LRESULT TForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
        if (NotifyChild(reinterpret_cast<HWND>(lParam), HIWORD(wParam))) return 0;
        break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, ColorToRGB(Font.Color));
        SetBkColor(dc, ColorToRGB(Color));
        return reinterpret_cast<LRESULT>(brush_);
    }
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(Handle(), &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush_);
        // Nonzero tells the system that the background is already erased.
        return 1;
    }
    case WM_SIZE:
        LayOutChildren(LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_ACTIVATE:
        // Keyboard focus returns to the control that had it, as in a dialog.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(Handle(), focus)) lastFocus_ = focus;
        } else {
            // Falls back to the first tab stop when no focus was recorded or that window has since
            // been destroyed.
            if (!lastFocus_ || !IsWindow(lastFocus_)) lastFocus_ = FirstTabStop();
            if (lastFocus_) SetFocus(lastFocus_);
            // Skips Default, which would move the focus to the form itself.
            return 0;
        }
        break;
    case WM_DESTROY:
        if (Application.MainForm == this) PostQuitMessage(0);
        break;
    case WM_NCDESTROY:
        // The controls are gone by now, so nothing still draws with these.
        if (font_) DeleteObject(font_);
        if (ownsBrush_) DeleteObject(brush_);
        font_ = nullptr;
        brush_ = nullptr;
        break;
    }
    return Default(message, wParam, lParam);
}

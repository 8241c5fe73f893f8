/*
 * Creates the windows, ties each one to its object and places a parent's children. CreateHandle
 * registers the window class on first use and leaves the object in creating_, where StaticWndProc
 * picks it up at the first message; later messages find it through the window's user data and go
 * to the virtual WndProc. CreateChildren records the margins that LayOutChildren works from, so a
 * child without a window is skipped there.
 */
#include "Controls.h"

#include "Dpi.h"

namespace {
// -1 (none given) ranks after every real tab order.
unsigned TabRank(int tabOrder) { return static_cast<unsigned>(tabOrder); }
}  // namespace

TWinControl* TWinControl::creating_ = nullptr;

TWinControl::TWinControl(TWinControl* parent) {
    if (parent == nullptr) return;
    TWinControl** last = &parent->firstChild_;
    while (*last) last = &(*last)->nextSibling_;
    *last = this;
}

bool TWinControl::Register(TWindowKind& kind) {
    if (kind.Registered) return true;
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    if (kind.BaseClass) {
        // A superclass: the system control's class, our name and our procedure in front.
        if (!GetClassInfoExA(nullptr, kind.BaseClass, &wc)) return false;
        // Saved before StaticWndProc takes its place below; Default forwards to it, which keeps
        // the system control's own behaviour.
        kind.BaseProc = wc.lpfnWndProc;
        wc.style &= ~CS_GLOBALCLASS;
    } else {
        kind.BaseProc = DefWindowProcA;
        wc.style = CS_DBLCLKS;
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        wc.hIcon = LoadIconA(instance, "MAINICON");
        wc.hIconSm = static_cast<HICON>(LoadImageA(instance, "MAINICON", IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), 0));
    }
    wc.cbSize = sizeof wc;
    wc.hInstance = instance;
    wc.lpfnWndProc = StaticWndProc;
    wc.lpszClassName = kind.ClassName;
    kind.Registered = RegisterClassExA(&wc) != 0;
    return kind.Registered;
}

// The toolkit is built without exceptions, so none can unwind through USER32 from here.
LRESULT CALLBACK TWinControl::StaticWndProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    auto* self = reinterpret_cast<TWinControl*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr && creating_ != nullptr) {
        // The first message of a window we are creating, which may come before WM_NCCREATE.
        self = creating_;
        // Cleared at once, so another toolkit window that gets its first message during this
        // creation is not bound to the same object.
        creating_ = nullptr;
        // Set before WndProc runs, because handlers and Default use handle_ while CreateWindowExA
        // has yet to return.
        self->handle_ = window;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    LRESULT result = self->WndProc(message, wParam, lParam);
    // This is a window's last message, so the link is cut only after WndProc has handled it with
    // handle_ still valid.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        self->handle_ = nullptr;
    }
    return result;
}

LRESULT TWinControl::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return Default(message, wParam, lParam);
}

LRESULT TWinControl::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcA(Kind().BaseProc, handle_, message, wParam, lParam);
}

bool TWinControl::CreateHandle(HWND parent, int x, int y, int width, int height) {
    TWindowKind& kind = Kind();
    if (!Register(kind)) return false;
    creating_ = this;
    DWORD style = Style() | (TabStop() ? WS_TABSTOP : 0);
    HWND window = CreateWindowExA(ExStyle(), kind.ClassName, Caption, style, x, y, width, height,
                                  parent, nullptr, GetModuleHandleA(nullptr), nullptr);
    // When creation fails before any message arrives, creating_ is still set and the next window
    // would claim this object.
    creating_ = nullptr;
    return window != nullptr;
}

// Children are made in tab order: the dialog keyboard follows their z-order.
bool TWinControl::CreateChildren(HFONT font) {
    RECT client;
    GetClientRect(handle_, &client);
    int made = 0;
    for (TWinControl* next = firstChild_; next; next = next->nextSibling_) ++made;
    for (; made > 0; --made) {
        TWinControl* pick = nullptr;
        // Picks the lowest rank among children that have no window yet; the strict comparison
        // leaves ties in construction order. Tab orders 2, -1, 0 are made as third, first, second,
        // since -1 becomes the largest unsigned value.
        for (TWinControl* c = firstChild_; c; c = c->nextSibling_)
            if (!c->handle_ && (!pick || TabRank(c->TabOrder) < TabRank(pick->TabOrder))) pick = c;
        if (!pick) break;
        int x = Scale(pick->Left), y = Scale(pick->Top);
        int w = Scale(pick->Width), h = Scale(pick->Height);
        // Measured from the scaled design position against the client area as it is now, before
        // any layout has moved the child.
        pick->rightMargin_ = client.right - (x + w);
        pick->bottomMargin_ = client.bottom - (y + h);
        if (!pick->CreateHandle(handle_, x, y, w, h)) return false;
        SendMessageA(pick->handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (!pick->HandleCreated()) return false;
    }
    return true;
}

void TWinControl::LayOutChildren(int clientWidth, int clientHeight) {
    for (TWinControl* c = firstChild_; c; c = c->nextSibling_) {
        if (!c->handle_) continue;
        int x = Scale(c->Left), y = Scale(c->Top);
        int w = Scale(c->Width), h = Scale(c->Height);
        // With x 300, w 80 and a margin of 20 from a 400 wide client, growing to 500 moves a child
        // anchored only right to x 400, while one anchored left and right keeps x and widens to
        // 180.
        if (c->Anchors & akRight) {
            if (c->Anchors & akLeft)
                w = clientWidth - c->rightMargin_ - x;
            else
                x = clientWidth - c->rightMargin_ - w;
        }
        if (c->Anchors & akBottom) {
            if (c->Anchors & akTop)
                h = clientHeight - c->bottomMargin_ - y;
            else
                y = clientHeight - c->bottomMargin_ - h;
        }
        // A stretched child's size can come out negative in a small client area, so it stops at 0.
        // The z-order must stay as it is because it carries the tab order.
        SetWindowPos(c->handle_, nullptr, x, y, w > 0 ? w : 0, h > 0 ? h : 0,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

bool TWinControl::NotifyChild(HWND child, WORD code) {
    for (TWinControl* c = firstChild_; c; c = c->nextSibling_) {
        // A child without a window has a null handle_, which would otherwise match a WM_COMMAND
        // that comes from no control.
        if (c->handle_ != nullptr && c->handle_ == child) {
            c->Notify(code);
            return true;
        }
    }
    return false;
}

HWND TWinControl::FirstTabStop() const {
    const TWinControl* pick = nullptr;
    for (const TWinControl* c = firstChild_; c; c = c->nextSibling_)
        if (c->handle_ && c->TabStop() && (!pick || TabRank(c->TabOrder) < TabRank(pick->TabOrder)))
            pick = c;
    return pick ? pick->handle_ : nullptr;
}

// Windowed controls: design values in pixels at 96 dpi, one window class per kind, and the one
// window procedure that hands every message to the object owning the window.
#pragma once
#include <windows.h>

#include "Classes.h"

enum TAnchorKind : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;

// A kind of window: our class name and, for a control, the system class it builds on.
struct TWindowKind {
    const char* ClassName;
    const char* BaseClass;  // null: a top-level form
    WNDPROC BaseProc = nullptr;
    bool Registered = false;
};

class TWinControl : public TObject {
public:
    // Controls join their parent's children in construction order; a form has no parent.
    explicit TWinControl(TWinControl* parent);
    TWinControl(const TWinControl&) = delete;
    TWinControl& operator=(const TWinControl&) = delete;

    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    const char* Caption = "";
    int Tag = 0;
    int TabOrder = -1;  // none given: after those that have one, in construction order
    TAnchors Anchors = akLeft | akTop;

    HWND Handle() const { return handle_; }

protected:
    virtual TWindowKind& Kind() const = 0;
    virtual DWORD Style() const = 0;
    virtual DWORD ExStyle() const { return 0; }
    virtual bool TabStop() const { return false; }
    // Runs once the window exists, before the form is shown; false fails the form's creation.
    virtual bool HandleCreated() { return true; }
    // A WM_COMMAND notification the parent received from this control.
    virtual void Notify(WORD /*code*/) {}
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

    bool CreateHandle(HWND parent, int x, int y, int width, int height);
    // False as soon as one child cannot be made: the form is then not usable.
    bool CreateChildren(HFONT font);
    void LayOutChildren(int clientWidth, int clientHeight);
    // Hands a WM_COMMAND notification to the child that sent it; false if none of ours did.
    bool NotifyChild(HWND child, WORD code);
    HWND FirstTabStop() const;

private:
    static LRESULT CALLBACK StaticWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static bool Register(TWindowKind& kind);
    static TWinControl* creating_;

    HWND handle_ = nullptr;
    TWinControl* firstChild_ = nullptr;
    TWinControl* nextSibling_ = nullptr;
    // Distances to the parent's right and bottom edges, kept by akRight and akBottom.
    int rightMargin_ = 0;
    int bottomMargin_ = 0;
};

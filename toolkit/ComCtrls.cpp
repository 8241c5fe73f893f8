/*
 * Wraps the common-controls status bar as a toolkit control. Panels are collected in a fixed array
 * before the window exists, and HandleCreated then passes them to the bar in one message, so
 * widths and panels must be set before the form is created.
 */
#include "ComCtrls.h"

#include <commctrl.h>

#include "Dpi.h"

TWindowKind& TStatusBar::Kind() const {
    static TWindowKind kind = {"TStatusBar", STATUSCLASSNAMEA};
    return kind;
}

// The form places the bar itself (anchors), so the control must not move or size itself.
DWORD TStatusBar::Style() const {
    return WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP | CCS_NOPARENTALIGN | CCS_NORESIZE;
}

TStatusPanel* TStatusBar::AddPanel() {
    if (panelCount_ == MaxPanels) {
        overflowed_ = true;
        return nullptr;
    }
    return &panels_[panelCount_++];
}

void TStatusBar::SetPanelText(int index, const char* text) {
    if (Handle() && index >= 0 && index < panelCount_)
        SendMessageA(Handle(), SB_SETTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
}

bool TStatusBar::HandleCreated() {
    if (overflowed_) return false;
    ApplyPanels();
    return true;
}

void TStatusBar::ApplyPanels() {
    int edges[MaxPanels];
    int right = 0;
    for (int i = 0; i < panelCount_; ++i) {
        // The bar wants right edges, not widths: at 96 dpi, widths 50, 80 and 60 give 50, 130 and
        // finally -1.
        right += Scale(panels_[i].Width);
        edges[i] = right;
    }
    if (panelCount_ > 0) edges[panelCount_ - 1] = -1;
    SendMessageA(Handle(), SB_SETPARTS, static_cast<WPARAM>(panelCount_), reinterpret_cast<LPARAM>(edges));
}

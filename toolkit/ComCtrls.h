// A status bar with panels; the last panel stretches to the bar's right end.
#pragma once
#include "Controls.h"

struct TStatusPanel {
    int Width = 50;  // pixels at 96 dpi
};

class TStatusBar : public TWinControl {
public:
    static const int MaxPanels = 8;
    using TWinControl::TWinControl;

    // Null when all MaxPanels are taken: the bar then refuses to be created.
    TStatusPanel* AddPanel();
    void SetPanelText(int index, const char* text);

protected:
    TWindowKind& Kind() const override;
    DWORD Style() const override;
    bool HandleCreated() override;

private:
    void ApplyPanels();

    TStatusPanel panels_[MaxPanels];
    int panelCount_ = 0;
    bool overflowed_ = false;
};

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

    TStatusPanel& AddPanel();
    int PanelCount() const { return panelCount_; }
    void SetPanelText(int index, const char* text);

protected:
    TWindowKind& Kind() const override;
    DWORD Style() const override;
    void HandleCreated() override;

private:
    void ApplyPanels();

    TStatusPanel panels_[MaxPanels];
    int panelCount_ = 0;
};

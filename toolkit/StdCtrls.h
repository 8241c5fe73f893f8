// A check box: the system button with the automatic check style.
#pragma once
#include "Controls.h"

class TCheckBox : public TWinControl {
public:
    using TWinControl::TWinControl;

    TNotifyEvent OnClick;

    // The live state; before the window exists, the state it will start with.
    bool Checked() const;
    void SetChecked(bool checked);

protected:
    TWindowKind& Kind() const override;
    DWORD Style() const override { return WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX; }
    bool TabStop() const override { return true; }
    bool HandleCreated() override;
    // The button toggles itself before it notifies, so OnClick sees the new state.
    void Notify(WORD code) override;

private:
    bool initiallyChecked_ = false;
};

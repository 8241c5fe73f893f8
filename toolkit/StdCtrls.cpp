/*
 * Builds a check box on the system button, keeping its state in the object until the window exists
 * and reading it from the window afterwards.
 */
#include "StdCtrls.h"

TWindowKind& TCheckBox::Kind() const {
    static TWindowKind kind = {"TCheckBox", "Button"};
    return kind;
}

bool TCheckBox::Checked() const {
    if (!Handle()) return initiallyChecked_;
    return SendMessageA(Handle(), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TCheckBox::SetChecked(bool checked) {
    initiallyChecked_ = checked;
    if (Handle()) SendMessageA(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool TCheckBox::HandleCreated() {
    // Passes on the state chosen before there was a window.
    SetChecked(initiallyChecked_);
    return true;
}

void TCheckBox::Notify(WORD code) {
    if (code == BN_CLICKED) OnClick(this);
}

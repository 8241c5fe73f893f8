// Unit1: the panel's form, its layout, and the click handlers that send the boxes' word.
#include "Unit1.h"

#include "LibraryLoad.h"

TForm1* Form1 = nullptr;
uint32_t OutputWord = 0;
HMODULE LibraryHandle = nullptr;
TSetcom Setcom = nullptr;

// The layout, pixels at 96 dpi.
TForm1::TForm1() {
    Caption = "KAVRIL outputs";
    ClientWidth = 254;
    ClientHeight = 51;
    BorderStyle = bsSizeToolWin;
    FormStyle = fsStayOnTop;
    Position = poScreenCenter;
    DefaultMonitor = dmPrimary;
    AlphaBlend = true;
    AlphaBlendValue = 250;
    Color = clBtnFace;
    Font = {"Tahoma", -11, clWindowText};
    OnCreate = {this, &TForm1::FormCreate};

    //     box        left caption tag = tab order
    SetBox(CheckBox1,   8, "0", 0);
    SetBox(CheckBox2,  39, "1", 1);
    SetBox(CheckBox3,  70, "2", 2);
    SetBox(CheckBox4, 101, "3", 3);
    SetBox(CheckBox5, 132, "4", 4);
    SetBox(CheckBox6, 163, "5", 5);
    SetBox(CheckBox7, 194, "6", 6);
    SetBox(CheckBox8, 225, "7", 7);

    sb.Left = 0;
    sb.Top = 32;
    sb.Width = 254;
    sb.Height = 19;
    sb.Anchors = akLeft | akRight | akBottom;
    // This becomes panel 0, the one UpdateOutputs writes its messages to.
    if (TStatusPanel* panel = sb.AddPanel()) panel->Width = 50;
}

// Every box: top 8, 25 x 17, unchecked, all sharing one click handler.
void TForm1::SetBox(TCheckBox& box, int left, const char* caption, int tag) {
    box.Left = left;
    box.Top = 8;
    box.Width = 25;
    box.Height = 17;
    box.Caption = caption;
    box.Tag = tag;
    box.TabOrder = tag;
    box.OnClick = {this, &TForm1::CheckBox1Click};
}

void TForm1::FormCreate(TObject*) {
    // Nothing is sent and nothing shown here: the register keeps what it holds until a click.
    LibraryHandle = LoadBesideProgram("KAVRIL.dll");
    if (LibraryHandle)
        Setcom = reinterpret_cast<TSetcom>(reinterpret_cast<void*>(GetEntry("setcom")));
}

void TForm1::CheckBox1Click(TObject*) { UpdateOutputs(); }

void TForm1::UpdateOutputs() {
    const TCheckBox* boxes[] = {&CheckBox1, &CheckBox2, &CheckBox3, &CheckBox4,
                                &CheckBox5, &CheckBox6, &CheckBox7, &CheckBox8};
    // Rereads all the boxes, so the result does not depend on which was clicked: boxes 0 and 2
    // checked give 0x05. Bits 8 to 31 pass through unchanged.
    for (int n = 0; n < 8; ++n) OutputWord = SetBit(OutputWord, n, boxes[n]->Checked());
    if (Setcom == nullptr) {
        sb.SetPanelText(0, LibraryHandle ? "KAVRIL.dll has no entry setcom: outputs not sent."
                                         : "KAVRIL.dll not loaded: outputs not sent.");
        return;
    }
    const char* report = Setcom("COM1", &OutputWord, 8);
    sb.SetPanelText(0, report ? report : "");
}

uint32_t SetBit(uint32_t word, int n, bool on) {
    // n must be 0 to 31, since a wider shift is undefined. SetBit(0x05, 2, false) clears 0x04 and
    // gives 0x01.
    uint32_t bit = 1u << n;
    return on ? (word | bit) : (word & ~bit);
}

FARPROC GetEntry(const char* name) {
    return LibraryHandle ? GetProcAddress(LibraryHandle, name) : nullptr;
}

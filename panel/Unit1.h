// Unit1, the form unit (the form toolkit names its first unit so): TForm1, the panel's one
// form, with eight check boxes, one per register output, and a status bar; its click
// handlers send the boxes' word through setcom.
#pragma once
#include <stdint.h>
#include <windows.h>

#include "ComCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"

class TForm1 : public TForm {
public:
    TCheckBox CheckBox1{this};
    TCheckBox CheckBox2{this};
    TCheckBox CheckBox3{this};
    TCheckBox CheckBox4{this};
    TCheckBox CheckBox5{this};
    TCheckBox CheckBox6{this};
    TCheckBox CheckBox7{this};
    TCheckBox CheckBox8{this};
    TStatusBar sb{this};
    void FormCreate(TObject* Sender);
    void CheckBox1Click(TObject* Sender);

    TForm1();

private:
    void UpdateOutputs();
    void SetBox(TCheckBox& box, int left, const char* caption, int tag);
};

extern TForm1* Form1;

// The word the boxes make; its address goes to setcom on every click.
extern uint32_t OutputWord;

using TSetcom = const char*(__stdcall*)(const char* port, const uint32_t* data, int32_t count);
extern HMODULE LibraryHandle;
extern TSetcom Setcom;  // the bound entry, or null when the library or its entry is missing

uint32_t SetBit(uint32_t word, int n, bool on);
FARPROC GetEntry(const char* name);

// The form (a top-level window that owns and lays out its controls) and the application object.
#pragma once
#include "Controls.h"
#include "Graphics.h"

enum TFormBorderStyle { bsSizeable, bsSizeToolWin };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TPosition { poDefault, poScreenCenter };
enum TDefaultMonitor { dmActiveForm, dmPrimary };

class TForm : public TWinControl {
public:
    TForm() : TWinControl(nullptr) {}

    int ClientWidth = 0;   // pixels at 96 dpi
    int ClientHeight = 0;
    TFormBorderStyle BorderStyle = bsSizeable;
    TFormStyle FormStyle = fsNormal;
    TPosition Position = poDefault;
    TDefaultMonitor DefaultMonitor = dmActiveForm;
    bool AlphaBlend = false;
    BYTE AlphaBlendValue = 255;
    TColor Color = clBtnFace;
    TFont Font;
    TNotifyEvent OnCreate;

    // Makes the window and its controls, then runs OnCreate; the form stays hidden.
    bool Create();
    void Show();

protected:
    TWindowKind& Kind() const override;
    DWORD Style() const override;
    DWORD ExStyle() const override;
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Place(int* x, int* y, int width, int height) const;

    HFONT font_ = nullptr;
    HBRUSH brush_ = nullptr;
    bool ownsBrush_ = false;
    HWND lastFocus_ = nullptr;
};

class TApplication : public TObject {
public:
    void Initialize();
    // The first form created becomes the main form; closing it ends Run.
    template <class T>
    void CreateForm(T*& reference) {
        static T form;
        reference = &form;
        if (form.Create() && MainForm == nullptr) MainForm = &form;
    }
    int Run();

    TForm* MainForm = nullptr;
};

extern TApplication Application;

// The output test panel: one form, one message loop.
#include <windows.h>

#include "Forms.h"
#include "Unit1.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    Application.Initialize();
    Application.CreateForm(Form1);
    return Application.Run();
}

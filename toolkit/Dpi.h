// Every size in a form is given in pixels at 96 dpi; the screen may have more.
#pragma once

int ScreenDpi();
int Scale(int pixelsAt96);

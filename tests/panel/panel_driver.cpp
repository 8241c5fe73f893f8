// Drives test_KAVRIL.exe as a user would and checks what it shows. One scenario per run:
//   panel_driver window   PANEL SHOT.bmp  layout, clicks, keyboard, resize, a screenshot
//   panel_driver unmapped PANEL           no COM1 at all
//   panel_driver nodll    PANEL DECOYDIR  no KAVRIL.dll beside the panel, a decoy in cwd and PATH
//   panel_driver decoy    PANEL DECOYDIR  the real one beside the panel, a decoy in cwd and PATH
//   panel_driver soak     PANEL CLICKS    GDI, USER and kernel objects stay flat
//   panel_driver bench    PANEL KAVRIL.dll BARE.exe   figures, one "bench NAME VALUE" line each
// Run through tools/wine-run on a display of its own.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "input.h"
#include "remote_panel.h"
#include "screenshot.h"

namespace {

// The reports are compared for equality, so a change of wording or punctuation on the other side
// has to be made here too.
const char kNotLoaded[] = "KAVRIL.dll not loaded: outputs not sent.";
const char kNoEntry[] = "KAVRIL.dll has no entry setcom: outputs not sent.";
const char kNotAvailable[] = "zarn: COM1 not available.";

// The word is padded to two upper-case hex digits: 5 becomes "05", 0xC1 becomes "C1".
std::string Transmitted(unsigned word) {
    char text[64];
    snprintf(text, sizeof text, "zarn: data transmitted %02X", word);
    return text;
}

std::string Describe(const RECT& r) {
    char text[96];
    snprintf(text, sizeof text, "(%ld,%ld) %ldx%ld", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return text;
}

// Converts a length given at 96 dpi to the screen's dpi, rounding to the nearest pixel: at 120
// dpi, 17 becomes 21 (21.25). The dpi is read on the first call and kept; 0 means not read yet.
int Scaled(int v) {
    static int dpi = 0;
    if (!dpi) {
        HDC screen = GetDC(nullptr);
        dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
    }
    return MulDiv(v, dpi, 96);
}

// Takes a width and height, while RECT holds edges: Rect(8, 8, 25, 17) ends at 33 and 25, just
// past the last pixel.
RECT Rect(int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; }

bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A child's rectangle in its form's client coordinates.
RECT InForm(HWND child, HWND form) {
    RECT r;
    GetWindowRect(child, &r);
    // The rectangle is passed as two points, its top left and bottom right corners, hence the
    // count of 2. A null source window means screen coordinates, which is what GetWindowRect gave.
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Clicks a box and waits until the panel has handled the click (the box's state flips first).
bool Click(RemotePanel& panel, int box) {
    // Must be read before the click: the loop below knows the click has arrived only by the state
    // differing from this.
    bool before = panel.Checked(box);
    ClickAt(panel.boxes[box]);
    for (int waited = 0; waited < 10000; waited += 5) {
        if (panel.Checked(box) != before) {
            // The box flips before its click handler has run, so a caller reading the status text
            // now could see the old report. Sync waits for the panel's thread to answer a message,
            // which it does after the handler.
            panel.Sync();
            return true;
        }
        Sleep(5);
    }
    // The box kept its state through 2000 polls of 5 ms, about 10 seconds.
    return false;
}

HWND FocusOf(const RemotePanel& panel) {
    // GetFocus would see only the calling thread's windows, so the panel's GUI thread is asked
    // instead. If the call fails, the zeroed structure gives a null focus.
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(panel.process.dwThreadId, &info);
    return info.hwndFocus;
}

// Gives -1 when the focus is on anything but the eight boxes. A started panel has no null entry in
// boxes, so a null focus matches none of them.
int BoxWithFocus(const RemotePanel& panel) {
    HWND focus = FocusOf(panel);
    for (int n = 0; n < 8; ++n)
        if (panel.boxes[n] == focus) return n;
    return -1;
}

// Key presses reach the panel once it is the foreground window with a box focused.
bool WaitForFocus(const RemotePanel& panel, int box) {
    // Focus changes happen in the panel's own time after the input is sent, so the answer is
    // polled for up to about 5 seconds.
    for (int waited = 0; waited < 5000; waited += 5) {
        if (BoxWithFocus(panel) == box) return true;
        Sleep(5);
    }
    return false;
}

// Expects a freshly started panel: no box checked and the status bar empty. Positions and sizes
// are written at 96 dpi and pass through Scaled, so the check also holds at other screen settings.
void CheckLayout(Checks& t, RemotePanel& panel) {
    RECT client;
    GetClientRect(panel.form, &client);
    t.Expect(client.right == Scaled(254) && client.bottom == Scaled(51), "client area is 254 x 51",
             Describe(client));
    for (int n = 0; n < 8; ++n) {
        std::string name = "box " + std::to_string(n);
        RECT r = InForm(panel.boxes[n], panel.form);
        // Boxes are 25 wide and 31 apart, which leaves gaps of 6. Box 3 starts at 8 + 93 = 101;
        // box 7 starts at 225 and ends at 250, inside the client width of 254.
        RECT want = Rect(Scaled(8 + 31 * n), Scaled(8), Scaled(25), Scaled(17));
        t.Expect(Same(r, want), name + " stands at its place", Describe(r) + " vs " + Describe(want));
        t.ExpectEqual(WindowText(panel.boxes[n]), std::to_string(n), name + " caption");
        t.Expect(!panel.Checked(n), name + " starts unchecked");
        t.Expect((GetWindowLongA(panel.boxes[n], GWL_STYLE) & WS_TABSTOP) != 0, name + " is a tab stop");
    }
    // The dialog keyboard follows z-order: boxes 0 to 7, then the status bar.
    std::vector<HWND> order;
    // GW_CHILD gives the child at the top of the z-order and GW_HWNDNEXT the one below it, so
    // order runs from first to last in tab order.
    for (HWND c = GetWindow(panel.form, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) order.push_back(c);
    std::vector<HWND> want(panel.boxes, panel.boxes + 8);
    want.push_back(panel.status);
    std::string seen;
    for (HWND c : order) seen += ClassOf(c) + ":" + WindowText(c) + " ";
    t.Expect(order == want, "children in tab order 0 to 7, then the status bar", seen);
    t.Expect((GetWindowLongA(panel.status, GWL_STYLE) & WS_TABSTOP) == 0, "status bar is no tab stop");

    RECT bar = InForm(panel.status, panel.form);
    t.Expect(Same(bar, Rect(0, Scaled(32), Scaled(254), Scaled(19))), "status bar at 0,32 254 x 19",
             Describe(bar));
    // A right edge of -1 is how a status bar says that a part runs to the window's end.
    int edge = 0;
    t.Expect(panel.StatusParts(&edge) == 1 && edge == -1, "one status panel, stretching to the end",
             std::to_string(edge));
    t.ExpectEqual(panel.StatusText(), "", "status bar empty at start-up");

    LONG style = GetWindowLongA(panel.form, GWL_STYLE), ex = GetWindowLongA(panel.form, GWL_EXSTYLE);
    t.Expect((ex & WS_EX_TOPMOST) != 0, "always on top");
    t.Expect((ex & WS_EX_TOOLWINDOW) != 0, "tool window");
    // WS_CAPTION is made of two style bits, one of them WS_BORDER, so the whole mask is compared;
    // a non-zero test would also pass for a window with only a border.
    t.Expect((style & WS_THICKFRAME) != 0 && (style & WS_CAPTION) == WS_CAPTION, "sizeable, with a caption");
    t.Expect((ex & WS_EX_LAYERED) != 0, "layered");
    BYTE alpha = 0;
    DWORD flags = 0;
    COLORREF key = 0;
    t.Expect(GetLayeredWindowAttributes(panel.form, &key, &alpha, &flags) && (flags & LWA_ALPHA) && alpha == 250,
             "alpha 250", std::to_string(alpha));
    t.Expect(!WindowText(panel.form).empty(), "has a caption text");

    RECT frame;
    GetWindowRect(panel.form, &frame);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& m = monitor.rcMonitor;
    // Sums of opposite edges are twice the centre, which saves a rounding division. The limit of 2
    // below therefore allows the centres to be one pixel apart.
    int dx = (frame.left + frame.right) - (m.left + m.right);
    int dy = (frame.top + frame.bottom) - (m.top + m.bottom);
    t.Expect(abs(dx) <= 2 && abs(dy) <= 2, "centred on the primary monitor", Describe(frame) + " on " + Describe(m));
}

// One click and the total it leaves. The word is cumulative, not the clicked box's own bit: after
// boxes 0 and 2 gave 05, a click on box 0 clears bit 0 and leaves 04.
struct Step {
    int box;
    unsigned word;  // what the boxes make after the click
};

// The cases share one running panel, so moving, adding or dropping one changes the words expected
// of all that follow. The table starts from all clear and ends there too, as the next scenario
// steps need.
struct ClickCase {
    const char* name;
    std::vector<Step> steps;
};

// Each case starts where the one before ended.
const ClickCase kClickCases[] = {
    {"boxes 0 and 2 give 05", {{0, 0x01}, {2, 0x05}}},
    {"clearing them again gives 00", {{0, 0x04}, {2, 0x00}}},
    {"boxes 7, 6 and 0 give C1", {{7, 0x80}, {6, 0xC0}, {0, 0xC1}}},
    {"all eight give FF", {{1, 0xC3}, {2, 0xC7}, {3, 0xCF}, {4, 0xDF}, {5, 0xFF}}},
    {"unchecking the last checked box gives 00",
     {{0, 0xFE}, {1, 0xFC}, {2, 0xF8}, {3, 0xF0}, {4, 0xE0}, {5, 0xC0}, {6, 0x80}, {7, 0x00}}},
    {"the same box twice sends its bit set, then clear", {{4, 0x10}, {4, 0x00}}},
};

// Checks each click twice: the boxes must make the expected word, and the status bar must report
// the same one. It stops at the first click that is not handled, because the later words build on
// it.
void RunClickCases(Checks& t, RemotePanel& panel) {
    for (const ClickCase& c : kClickCases) {
        for (const Step& step : c.steps) {
            std::string what = std::string(c.name) + ", click on box " + std::to_string(step.box);
            if (!t.Expect(Click(panel, step.box), what + " is handled")) return;
            t.Expect(panel.CheckedWord() == step.word, what + ": boxes make the word");
            t.ExpectEqual(panel.StatusText(), Transmitted(step.word), what);
        }
    }
}

// Boxes changed from outside, with no click, still count: the handler reads all eight, not just
// the one clicked. Starts and ends with every box clear.
void RunOutsideChanges(Checks& t, RemotePanel& panel) {
    // BM_SETCHECK changes the state without sending BN_CLICKED, so the panel's click handler does
    // not run.
    auto check = [&](int box, bool on) {
        SendMessageA(panel.boxes[box], BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    };
    check(1, true);
    check(6, true);
    // The text still shows the 00 left by the last click case.
    t.ExpectEqual(panel.StatusText(), Transmitted(0x00), "checking boxes from outside sends nothing");
    t.Expect(Click(panel, 3), "click on box 3 after boxes 1 and 6 were checked from outside");
    // 02 for box 1, 08 for box 3 and 40 for box 6 add up to 4A.
    t.ExpectEqual(panel.StatusText(), Transmitted(0x4A), "the click sends every box: 1, 3 and 6");
    check(1, false);
    check(7, true);
    t.Expect(Click(panel, 3), "click on box 3 after box 1 was cleared and 7 checked from outside");
    // The second click on box 3 clears it again, leaving 40 + 80 = C0.
    t.ExpectEqual(panel.StatusText(), Transmitted(0xC0), "the click sends 6 and 7, box 3 now clear");
    check(6, false);
    check(7, false);
    // Clearing boxes 6 and 7 from outside sent nothing, so the report still says C0. Two clicks on
    // box 0 send 01 and then 00, which brings boxes and report back in line.
    t.Expect(Click(panel, 0), "click on box 0");
    t.Expect(Click(panel, 0), "and again");
    t.ExpectEqual(panel.StatusText(), Transmitted(0x00), "all clear again");
}

// Needs every box clear on entry, since the expected word counts only boxes 2 and 3. The focus
// wait after each Tab keeps the next key from going out before the focus has moved.
void RunKeyboard(Checks& t, RemotePanel& panel) {
    // A click puts the focus on box 2; Tab moves it on, Space toggles and sends.
    Click(panel, 2);
    t.Expect(WaitForFocus(panel, 2), "a clicked box has the focus");
    PressKey(VK_TAB);
    t.Expect(WaitForFocus(panel, 3), "Tab moves to the next box");
    PressKey(VK_SPACE);
    // Space is waited for by the box's state, as in Click, and Sync then lets the handler finish
    // before the text is read. If the box does not change in time, the checks below fail.
    for (int waited = 0; waited < 5000 && !panel.Checked(3); waited += 5) Sleep(5);
    panel.Sync();
    // Box 2 from the click gives 04 and box 3 from Space gives 08, together 0C.
    t.Expect(panel.CheckedWord() == 0x0C, "Space toggles the focused box");
    t.ExpectEqual(panel.StatusText(), Transmitted(0x0C), "Space sends like a click");
    std::string visited;
    for (int n = 0; n < 8; ++n) {
        PressKey(VK_TAB);
        // The focus is on box 3, so the first Tab should reach box 4. At n = 4 the sum is 8 and
        // wraps to box 0, and the eighth Tab ends on box 3 again.
        int expected = (4 + n) % 8;
        WaitForFocus(panel, expected);
        // Records where the focus really is, even after a timed-out wait, so a failure shows the
        // path taken; -1 stands for a focus outside the boxes.
        visited += std::to_string(BoxWithFocus(panel));
    }
    t.ExpectEqual(visited, "45670123", "Tab visits the boxes in tab order and wraps");
    // Back to nothing checked for whoever comes next.
    Click(panel, 2);
    Click(panel, 3);
}

void CheckResize(Checks& t, RemotePanel& panel) {
    struct Size {
        int width, height;
    };
    // The first size grows the form in both directions and the second shrinks it from there, so
    // the layout is tried both ways.
    const Size sizes[] = {{Scaled(400), Scaled(120)}, {Scaled(300), Scaled(70)}};
    RECT client0;
    GetClientRect(panel.form, &client0);
    RECT frame0;
    GetWindowRect(panel.form, &frame0);
    for (const Size& s : sizes) {
        // SetWindowPos takes the outer size, while the sizes above are client sizes. The borders
        // and caption make up the difference, measured before the first resize; client0 starts at
        // 0,0, so its right and bottom are its width and height.
        int extraW = (frame0.right - frame0.left) - client0.right;
        int extraH = (frame0.bottom - frame0.top) - client0.bottom;
        SetWindowPos(panel.form, nullptr, 0, 0, s.width + extraW, s.height + extraH,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        panel.Sync();
        RECT client;
        GetClientRect(panel.form, &client);
        std::string name = "resized to " + std::to_string(client.right) + "x" + std::to_string(client.bottom);
        t.Expect(client.right == s.width && client.bottom == s.height, name + " took the size");
        bool boxesStay = true;
        for (int n = 0; n < 8; ++n)
            boxesStay = boxesStay && Same(InForm(panel.boxes[n], panel.form),
                                          Rect(Scaled(8 + 31 * n), Scaled(8), Scaled(25), Scaled(17)));
        t.Expect(boxesStay, name + ": boxes keep their places");
        RECT bar = InForm(panel.status, panel.form);
        // At 96 dpi a client area of 400 x 120 puts the bar at 0,101 with size 400 x 19.
        t.Expect(Same(bar, Rect(0, client.bottom - Scaled(19), client.right, Scaled(19))),
                 name + ": status bar along the bottom, full width", Describe(bar));
    }
}

// The order of steps matters: the layout check needs the untouched panel, the click, outside and
// keyboard steps each leave all boxes clear for the next, and resizing waits until the picture has
// been taken at the original size.
int Window(const std::string& program, const char* shot) {
    Checks t;
    RemotePanel panel;
    if (!t.Expect(panel.Start({program, "", ""}), "panel starts and shows its form")) return t.Finish();
    CheckLayout(t, panel);
    RunClickCases(t, panel);
    RunOutsideChanges(t, panel);
    RunKeyboard(t, panel);
    // A5 for the picture: boxes 0, 2, 5 and 7.
    for (int box : {0, 2, 5, 7}) Click(panel, box);
    // Boxes 0, 2, 5 and 7 give 01 + 04 + 20 + 80.
    t.ExpectEqual(panel.StatusText(), Transmitted(0xA5), "A5 shown");
    ClickAt(panel.status);  // the mouse off the boxes
    // Gives the panel time to repaint before its window is copied.
    Sleep(300);
    t.Expect(SaveWindowBitmap(panel.form, shot), "screenshot saved");
    CheckResize(t, panel);
    t.Expect(panel.Close(), "closing the window ends the panel");
    return t.Finish();
}

// The report is the same after each click, so the boxes carry the proof that clicks still arrive:
// box 0 gives 01, box 3 makes it 09, and box 0 again leaves 08.
int Unmapped(const std::string& program) {
    Checks t;
    RemotePanel panel;
    if (!t.Expect(panel.Start({program, "", ""}), "panel starts")) return t.Finish();
    const Step steps[] = {{0, 0x01}, {3, 0x09}, {0, 0x08}};
    for (const Step& step : steps) {
        std::string what = "without COM1, click on box " + std::to_string(step.box);
        t.Expect(Click(panel, step.box), what + " is handled");
        t.ExpectEqual(panel.StatusText(), kNotAvailable, what);
        t.Expect(panel.CheckedWord() == step.word, what + ": boxes keep their states");
    }
    t.Expect(panel.Close(), "panel closes");
    return t.Finish();
}

// cwd and PATH both hold a planted KAVRIL.dll; beside the panel there is the real one or none.
int Planted(const std::string& program, const std::string& decoyDir, bool realBeside) {
    Checks t;
    RemotePanel panel;
    if (!t.Expect(panel.Start({program, decoyDir, decoyDir}), "panel starts")) return t.Finish();
    t.ExpectEqual(panel.StatusText(), "", "nothing shown at start-up");
    t.Expect(Click(panel, 0), "click handled");
    t.ExpectEqual(panel.StatusText(), realBeside ? Transmitted(0x01) : kNotLoaded, "click on box 0");
    t.Expect(Click(panel, 0), "second click handled");
    t.ExpectEqual(panel.StatusText(), realBeside ? Transmitted(0x00) : kNotLoaded, "click on box 0 again");
    t.Expect(panel.Alive(), "panel still running");
    std::string paths;
    // Asked only after the clicks, so a library loaded as late as the first click is counted too.
    // The search goes by file name alone, which both copies share; the collected paths tell them
    // apart.
    bool loaded = panel.HasModuleNamed("KAVRIL.dll", &paths);
    std::string decoy = decoyDir + "\\KAVRIL.dll";
    t.Expect(paths.find(decoy) == std::string::npos && _strnicmp(paths.c_str(), decoy.c_str(), decoy.size()) != 0,
             "the planted KAVRIL.dll is never loaded", paths);
    t.Expect(loaded == realBeside, realBeside ? "the real KAVRIL.dll is loaded" : "no KAVRIL.dll is loaded", paths);
    t.Expect(panel.Close(), "panel closes");
    return t.Finish();
}

// Beside the panel, a KAVRIL.dll that loads but has no setcom: a click says so, and sends nothing.
int NoEntry(const std::string& program) {
    Checks t;
    RemotePanel panel;
    if (!t.Expect(panel.Start({program, "", ""}), "panel starts")) return t.Finish();
    t.ExpectEqual(panel.StatusText(), "", "nothing shown at start-up");
    t.Expect(Click(panel, 0), "click handled");
    t.ExpectEqual(panel.StatusText(), kNoEntry, "click on box 0");
    t.Expect(panel.Checked(0), "the box keeps its state");
    std::string paths;
    t.Expect(panel.HasModuleNamed("KAVRIL.dll", &paths), "the library stays loaded", paths);
    t.Expect(panel.Close(), "panel closes");
    return t.Finish();
}

// One reading of the panel's resource use; Soak compares two of them.
struct Counts {
    DWORD gdi, user, handles;
    SIZE_T privateBytes;
};

Counts CountsOf(const RemotePanel& panel) {
    Counts c = {};
    c.gdi = GetGuiResources(panel.process.hProcess, GR_GDIOBJECTS);
    c.user = GetGuiResources(panel.process.hProcess, GR_USEROBJECTS);
    GetProcessHandleCount(panel.process.hProcess, &c.handles);
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    // PagefileUsage is the memory committed for the process alone. If the call fails, the field
    // stays 0.
    if (GetProcessMemoryInfo(panel.process.hProcess, &memory, sizeof memory)) c.privateBytes = memory.PagefileUsage;
    return c;
}

// Growth is measured from a reading after the first tenth of the clicks, so that what the panel
// sets up once on early clicks does not count as a leak. With 1000 clicks the baseline follows 100
// of them; with fewer than 10 it precedes the first.
int Soak(const std::string& program, int clicks) {
    Checks t;
    RemotePanel panel;
    if (!t.Expect(panel.Start({program, "", ""}), "panel starts")) return t.Finish();
    const int warmUp = clicks / 10;
    Counts warm = {}, end = {};
    int handled = 0;
    for (int i = 0; i < clicks; ++i) {
        if (i == warmUp) warm = CountsOf(panel);
        // Goes round the boxes: eight clicks check them all, the next eight clear them, so all
        // clear returns every 16 clicks.
        if (Click(panel, i % 8)) ++handled;
    }
    end = CountsOf(panel);
    printf("after %d clicks: gdi %lu -> %lu, user %lu -> %lu, handles %lu -> %lu, private bytes %lu -> %lu\n",
           clicks, warm.gdi, end.gdi, warm.user, end.user, warm.handles, end.handles,
           static_cast<unsigned long>(warm.privateBytes), static_cast<unsigned long>(end.privateBytes));
    t.Expect(handled == clicks, "every click handled", std::to_string(handled));
    // The expected word is read from the boxes, so the check holds for whatever click count was
    // asked for.
    t.ExpectEqual(panel.StatusText(), Transmitted(panel.CheckedWord()), "the last report matches the boxes");
    t.Expect(end.gdi <= warm.gdi, "GDI objects stay flat");
    t.Expect(end.user <= warm.user, "USER objects stay flat");
    t.Expect(end.handles <= warm.handles, "kernel handles stay flat");
    // Wine answers 0 to the three counts above; the panel's memory shows a leak there too.
    if (warm.gdi == 0 && warm.user == 0) printf("no GUI object counts on this system: memory decides\n");
    // Allows 64 KB of drift over the clicks after warm-up. With 10000 clicks in all, 9000 follow
    // the baseline, so a steady leak of 8 bytes a click, 72000 bytes, would exceed the limit of
    // 65536.
    t.Expect(end.privateBytes <= warm.privateBytes + 64 * 1024, "private memory stays flat");
    t.Expect(panel.Close(), "panel closes");
    return t.Finish();
}

// ------------------------------------------------------------------ figures

double Now() {
    // The frequency is fixed while the system runs, so it is read once; 0 means not read yet.
    static LARGE_INTEGER frequency = {};
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency.QuadPart;
}

// Takes a copy because it sorts. Seven samples give the fourth smallest, so a single slow run does
// not move the figure; an even count gives the upper of the middle two. An empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds from CreateProcess to the program's first visible top-level window.
double StartToWindow(const std::string& program) {
    STARTUPINFOA info = {};
    info.cb = sizeof info;
    PROCESS_INFORMATION process = {};
    std::string command = "\"" + program + "\"";
    double start = Now();
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &info, &process))
        return -1;
    HWND window = nullptr;
    while (!window && Now() - start < 20) {
        // A null class name accepts whatever visible top-level window comes first, so one
        // measurement serves programs with different window classes.
        window = FindProcessWindow(process.dwProcessId, nullptr);
        if (!window) Sleep(1);
    }
    // Taken before the window is closed, so shutting down is not part of the figure. The 1 ms
    // sleeps between polls limit how fine it is.
    double took = Now() - start;
    if (window) PostMessageA(window, WM_CLOSE, 0, 0);
    // The process has to be gone before the next start is timed, or the two would compete for the
    // machine.
    if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return window ? took : -1;
}

// Click to new status text, in seconds: real input, and BM_CLICK (which returns once the
// click handler has set the text). Medians over rounds.
struct ClickTimes {
    double input, message;
};

ClickTimes TimeClicks(RemotePanel& panel) {
    // Each round averages 40 clicks, and the median of the 7 rounds drops outliers. Since 40 is
    // even, each batch leaves box 0 as it found it.
    const int rounds = 7, perRound = 40;
    std::vector<double> input, message;
    for (int r = 0; r < rounds; ++r) {
        double total = 0;
        for (int i = 0; i < perRound; ++i) {
            // Box 0 toggles with each click, so successive reports differ, as 01 and 00 do, and a
            // changed text marks the end of the click. A report that stayed the same would hold
            // each click for the full 10 seconds.
            std::string before = panel.StatusText();
            double start = Now();
            ClickAt(panel.boxes[0]);
            // Polls without a sleep, which would add its own delay to a figure this small.
            while (panel.StatusText() == before && Now() - start < 10) {
            }
            total += Now() - start;
        }
        input.push_back(total / perRound);
        double start = Now();
        for (int i = 0; i < perRound; ++i) SendMessageA(panel.boxes[0], BM_CLICK, 0, 0);
        message.push_back((Now() - start) / perRound);
    }
    return {Median(input), Median(message)};
}

// The panel against a bare program that makes the same setcom call, both measured the same
// way in this run, so the machine's speed cancels out.
int Bench(const std::string& program, const std::string& barePanel, const std::string& bare) {
    RemotePanel panel, yardstick;
    if (!panel.Start({program, "", ""}) || !yardstick.StartBare(barePanel)) {
        printf("panel or bare panel did not start\n");
        return 1;
    }
    // Both programs are already running, but they are timed one after the other.
    ClickTimes p = TimeClicks(panel), y = TimeClicks(yardstick);
    panel.Close();
    yardstick.Close();
    // Times are kept in seconds and printed in milliseconds, with a tab between name and value. A
    // ratio whose divisor is not positive is printed as 0.
    printf("bench panel_click_ms\t%.3f\n", p.input * 1e3);
    printf("bench bare_click_ms\t%.3f\n", y.input * 1e3);
    printf("bench click_ratio\t%.3f\n", y.input > 0 ? p.input / y.input : 0);
    printf("bench panel_message_click_ms\t%.3f\n", p.message * 1e3);
    printf("bench bare_message_click_ms\t%.3f\n", y.message * 1e3);
    printf("bench message_click_ratio\t%.3f\n", y.message > 0 ? p.message / y.message : 0);

    std::vector<double> panelStart, bareStart;
    // Starts alternate between the two programs, so a change in the machine's load during the run
    // touches both. The yardstick here is the plain window, not the bare panel used for clicks.
    for (int i = 0; i < 7; ++i) {
        panelStart.push_back(StartToWindow(program));
        bareStart.push_back(StartToWindow(bare));
    }
    double ps = Median(panelStart), bs = Median(bareStart);
    printf("bench panel_start_ms\t%.1f\n", ps * 1e3);
    printf("bench bare_start_ms\t%.1f\n", bs * 1e3);
    printf("bench start_ratio\t%.3f\n", bs > 0 ? ps / bs : 0);
    fflush(stdout);
    return 0;
}

}  // namespace

// The scenario's result becomes the exit code. The argument count must match exactly, so a known
// scenario with too few or too many arguments also ends at the usage text and exit code 2.
int main(int argc, char** argv) {
    std::string scenario = argc > 1 ? argv[1] : "", program = argc > 2 ? argv[2] : "";
    std::string extra = argc > 3 ? argv[3] : "";
    if (scenario == "window" && argc == 4) return Window(program, argv[3]);
    if (scenario == "unmapped" && argc == 3) return Unmapped(program);
    if (scenario == "nodll" && argc == 4) return Planted(program, extra, false);
    if (scenario == "decoy" && argc == 4) return Planted(program, extra, true);
    if (scenario == "noentry" && argc == 3) return NoEntry(program);
    if (scenario == "soak" && argc == 4) return Soak(program, atoi(argv[3]));
    if (scenario == "bench" && argc == 5) return Bench(program, extra, argv[4]);
    fprintf(stderr, "usage: panel_driver window|unmapped|nodll|decoy|soak|bench PANEL.exe [...]\n");
    return 2;
}

// The panel as another process sees it: started, found by its windows, read across processes.
#pragma once
#include <windows.h>

#include <string>

struct PanelStart {
    std::string program;
    std::string cwd;         // empty: the driver's own
    std::string pathPrefix;  // put in front of PATH, empty: PATH unchanged
};

class RemotePanel {
public:
    ~RemotePanel();
    bool Start(const PanelStart& start);
    // The yardstick program instead: its one check box becomes boxes[0].
    bool StartBare(const std::string& program);
    // Closes the window and waits for the process; false if it did not end by itself.
    bool Close();
    bool Alive() const;

    HWND form = nullptr;
    HWND boxes[8] = {};
    HWND status = nullptr;
    PROCESS_INFORMATION process = {};

    std::string StatusText();
    int StatusParts(int* firstRightEdge);
    bool Checked(int box) const;
    unsigned CheckedWord() const;
    bool HasModuleNamed(const char* fileName, std::string* paths);
    // Waits until the panel thread has handled everything sent before.
    void Sync() const;

private:
    bool Launch(const PanelStart& start, const char* formClass);
    bool FindWindows();
    void* remote_ = nullptr;
};

// A top-level window of the process, visible, of the class given (null: any class).
HWND FindProcessWindow(DWORD processId, const char* className);
std::string WindowText(HWND window);
std::string ClassOf(HWND window);

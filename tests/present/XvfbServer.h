#pragma once
// A private X server for window tests: Xvfb on a free display number with one
// 1920 x 1080 x 24 screen, started by the test and killed when the guard goes.
#include <cstdint>
#include <string>

namespace kv {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server and waits (bounded) until it takes connections.
    // false with a reason when Xvfb is missing or would not come up.
    bool Start(std::string* reason);
    void Stop();

    // ":N", empty when not running.
    const std::string& Display() const { return m_display; }

private:
    bool TryDisplay(int number, std::string* reason);

    int m_pid = -1;
    std::string m_display;
    std::string m_logPath;
};

// true when `program` is found on PATH.
bool ProgramOnPath(const char* program);

// The X window of an SDL window (UI thread); 0 when there is none.
unsigned long X11WindowOfSdlWindow(uint32_t sdlWindowId);

// Asks an X window to close the way a window manager does (WM_PROTOCOLS
// client message with WM_DELETE_WINDOW), over a connection of its own.
bool SendDeleteWindow(const std::string& display, unsigned long window);

}  // namespace kv

#pragma once
// CTolvanDlg: the receiver application. It starts everything in a fixed
// order on the UI thread (the process's main thread), runs the one UI loop
// until the user closes the main window or the process is asked to stop,
// and tears everything down in its own order.
//
// Start-up, in order: the logger (off), the settings, the local address, the
// renderer, the media port, the pairing code, the network name, SDL and the
// UI loop, the mirror window (hidden), the wave output, the media process
// with its receive link (and recording when asked), keeping the machine
// awake, the main window. A renderer that does not start and a pairing code
// that cannot be made end the start-up; every other failed step is reported
// once and the start-up goes on without it.
//
// Shutdown, in order: the renderer, the recording and the receive link, the
// media process, the mirror window, the wave output, the picture queue, SDL.
//
// Without a display (or with `headless`) no window is made: the pairing URL,
// the description URL, the letter code and the QR code in terminal text are
// printed on standard output, one item a line, and the receiver records when
// the settings ask for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct KvAppOptions {
    bool headless = false;     // no windows even when a display is there
    bool showMirror = false;   // show the mirror window as soon as it exists
    bool fullscreen = false;   // main window full screen, whatever the settings say
    bool windowed = false;     // main window as a normal window, whatever the settings say
    std::string iniPath;       // empty: the program's own INI file
    std::string localIp;       // empty: the address the system would reach the internet from
    std::string runtimeDir;    // where qrcode.bmp goes; empty: $XDG_RUNTIME_DIR/castreceiver or /tmp
    std::string recordDir;     // non-empty: record into this directory whatever the settings say
    std::string name;          // non-empty: the friendly name instead of a numbered one
    long mediaPort = 0;        // non-zero: this media port (P, P + 2, P + 3) instead of the first free one
    double seconds = 0;        // stop after this long; 0: run until closed or signalled
    int bufferTime = -2;       // jitter buffer, ms or KV_BUFFER_TIME_AUTO; -2: as the settings say
    bool stats = false;        // print a line of mirror figures every second
};

class CTolvanDlg {
public:
    explicit CTolvanDlg(KvAppOptions options);
    ~CTolvanDlg();
    CTolvanDlg(const CTolvanDlg&) = delete;
    CTolvanDlg& operator=(const CTolvanDlg&) = delete;

    // UI thread: start-up, the UI loop, shutdown. The process's exit status:
    // 0 after a normal end, 1 when the start-up failed.
    int Run();
    // Any thread (signal handling thread included): ends Run's loop.
    void RequestStop();

private:
    class Impl;
    std::unique_ptr<Impl> m_pImpl;
};

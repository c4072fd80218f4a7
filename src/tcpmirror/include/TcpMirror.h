#pragma once
// CTcpMirror: the second way to mirror. A sender writes its H.264 stream as
// a plain byte stream to a TCP connection (the `ffmpeg` command can:
// `-f h264 tcp://HOST:PORT`); the receiver shows it in a window of its own.
//
// Listener: bound to any local address on the first free port of
// P .. P + 10 (`iTcpMirrorPort`), logging each try "itry=%d, iTcpMirrorPort=%d".
// Connections: the admission callback decides who may show pictures (loopback
// and paired phones); anyone else is closed at once with one log line. One
// connection at a time: a second one while the first is active is closed with
// a log line and the first goes on.
//
// Per connection: the receive thread reads the socket into a byte ring
// (CTcpChunkRing) and starts the viewer with the connection's sixth chunk.
// The viewer thread demuxes and decodes with FFmpeg through a custom I/O
// context that waits for data, and hands I420 pictures of any size to the
// window on the UI thread (CUiLoop): "brisval" at (100, 30), the stream's size
// (scaled to fit the screen's height), resizable, with the caption, F5 for
// full screen and Escape back to the previous size, the picture letterboxed.
// The sender closing ends the viewer after the last picture; closing the
// window ends the connection. Then the next connection starts afresh.
//
// Without a UI loop (headless) pictures are decoded and counted only.
//
// Threads: StartListener, Teardown and the destructor on the application's
// thread; DestroyWindow on the UI thread before the loop shuts down. The
// listener and every connection thread are its own.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KvClock.h"

class CUiLoop;

// Admission of a connecting peer; `ip` in network order.
using KvTcpMirrorAdmitFn = bool (*)(void* user, uint32_t ip);

class CTcpMirror {
public:
    static constexpr int kPortTries = 11;                 // P .. P + 10
    static constexpr size_t kRingBytes = 8 << 20;         // receive ring
    static constexpr size_t kMaxChunk = 2097152;          // one receive
    static constexpr int kViewerStartChunk = 6;

    // `clock` none: the process-wide clock (arrival and presentation times).
    explicit CTcpMirror(kv::Clock* clock = nullptr);
    ~CTcpMirror();
    CTcpMirror(const CTcpMirror&) = delete;
    CTcpMirror& operator=(const CTcpMirror&) = delete;

    // Before StartListener. `loop` null: no window.
    void SetUiLoop(CUiLoop* loop);
    // Before StartListener. None admits everyone.
    void SetAdmission(KvTcpMirrorAdmitFn admit, void* user);

    // Binds the first free port of firstPort .. firstPort + 10 and starts
    // accepting. 0, or -1 with the reason logged.
    int StartListener(uint16_t firstPort);
    // The port bound (0 before).
    uint16_t Port() const { return m_usPort.load(std::memory_order_acquire); }

    // Stops accepting, ends the connection and its viewer, and waits for
    // every thread. Any thread but the UI thread; again does nothing.
    void Teardown();
    // UI thread: closes the viewer window if one is open.
    void DestroyWindow();

    struct Stats {
        std::atomic<uint64_t> accepted{0};
        std::atomic<uint64_t> refusedUnpaired{0};
        std::atomic<uint64_t> refusedBusy{0};
        std::atomic<uint64_t> viewers{0};     // viewers started
        std::atomic<uint64_t> chunks{0};      // receives that brought bytes
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> pictures{0};    // decoded pictures handed on
        std::atomic<uint64_t> shown{0};       // pictures drawn in the window
    };
    const Stats& GetStats() const;

    // Delay from a chunk's arrival to the picture it completed being on
    // screen, over the pictures drawn so far. UI thread, or after Teardown.
    struct Delay {
        uint64_t count = 0;
        double medianMs = 0;
        double p99Ms = 0;
        double maxMs = 0;
    };
    Delay ArrivalToScreen() const;

    class Impl;

private:
    std::shared_ptr<Impl> m_pImpl;
    std::atomic<uint16_t> m_usPort{0};
};

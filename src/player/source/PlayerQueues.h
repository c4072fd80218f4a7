#pragma once
// The player's queues and clocks.
//
// CPacketQueue: compressed packets of one stream, first in first out, in a
// ring of packets allocated when the queue is made (entries take over the
// demuxer's references, so queueing allocates nothing). A flush entry raises
// the queue's serial; every entry carries the serial it was queued under, so
// packets from before a seek are recognised and dropped. An entry with no
// data drains the decoder.
//
// CFrameQueue: a ring of decoded frames (or subtitles) between a decoder
// thread and the thread that shows or plays them. With keep-last the frame
// shown last stays readable (the picture redrawn while paused or after the
// end). Only the reader frees what it has read (Next): a frame is never
// freed under the thread that shows it.
//
// CPlaybackClock: a clock that runs from the last value it was set to; its
// value is NaN while its serial differs from the serial of the queue it
// follows. Clocks are guarded by the lock the owner passes in.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kvplayer {

class CPacketQueue {
public:
    // Entries in the ring; the read thread stops reading when a queue is
    // full.
    static constexpr int kCapacity = 2048;

    CPacketQueue() = default;
    ~CPacketQueue();
    CPacketQueue(const CPacketQueue&) = delete;
    CPacketQueue& operator=(const CPacketQueue&) = delete;

    bool Init();
    // Takes over `packet`'s reference (leaves it blank). false when aborted
    // or full: the packet is then unreferenced.
    bool Put(AVPacket* packet);
    // An empty entry that drains the decoder of `streamIndex`.
    bool PutEmpty(int streamIndex);
    // Drops every entry and queues a flush entry under a new serial.
    void PutFlush();
    // 1: `out` holds the next packet (flush set for a flush entry), 0: none
    // (only when !block), -1: aborted.
    int Get(AVPacket* out, bool block, int* serial, bool* flush);
    void Abort();
    void Start();
    void Clear();

    int Serial() const { return m_nSerial.load(std::memory_order_acquire); }
    const std::atomic<int>* SerialPtr() const { return &m_nSerial; }
    int Packets() const { return m_nCount.load(std::memory_order_acquire); }
    int64_t Bytes() const { return m_llBytes.load(std::memory_order_acquire); }
    int64_t Duration() const { return m_llDuration.load(std::memory_order_acquire); }
    bool Full() const { return Packets() >= kCapacity - 1; }
    bool Aborted() const { return m_bAbort.load(std::memory_order_acquire); }

private:
    struct Entry {
        AVPacket* packet = nullptr;
        int serial = 0;
        bool flush = false;
    };
    bool PushLocked(AVPacket* packet, bool flush);
    void ClearLocked();

    std::mutex m_lock;
    std::condition_variable m_cond;
    Entry m_entries[kCapacity];  // packets allocated by Init; guarded by m_lock
    int m_nHead = 0;             // guarded by m_lock
    std::atomic<int> m_nCount{0};
    std::atomic<int64_t> m_llBytes{0};
    std::atomic<int64_t> m_llDuration{0};
    std::atomic<int> m_nSerial{0};
    std::atomic<bool> m_bAbort{true};
};

// One decoded frame, or one subtitle, and what the player needs to know
// about it.
struct QueuedFrame {
    AVFrame* frame = nullptr;
    AVSubtitle sub{};     // subtitle queues: the decoded subtitle (bitmaps)
    int serial = 0;
    double pts = 0;       // seconds
    double duration = 0;  // seconds
    int64_t pos = -1;
    int width = 0;   // subtitles: the size their rectangles are placed in
    int height = 0;
    int format = -1;
    AVRational sar{0, 1};
    bool uploaded = false;  // the picture (subtitle) is in the window's texture
};

class CFrameQueue {
public:
    static constexpr int kMaxCapacity = 16;

    CFrameQueue() = default;
    ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    bool Init(CPacketQueue* packets, int capacity, bool keepLast);
    // Writer: a free slot, waiting while the queue is full; null once the
    // packet queue is aborted.
    QueuedFrame* PeekWritable();
    void Push();
    // Reader: waits until a frame is readable; null once aborted.
    QueuedFrame* PeekReadable();
    QueuedFrame* Peek();      // the next frame to show (reader, Remaining() > 0)
    QueuedFrame* PeekNext();  // the one after it (Remaining() > 1)
    QueuedFrame* PeekLast();  // the frame shown last
    void Next();
    int Remaining();
    bool ShownOnce();
    // Wakes a waiting writer or reader (after an abort).
    void Signal();

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    QueuedFrame m_frames[kMaxCapacity];
    CPacketQueue* m_pPackets = nullptr;
    int m_nCapacity = 0;
    bool m_bKeepLast = false;
    int m_nRead = 0;   // reader only
    int m_nWrite = 0;  // writer only
    int m_nSize = 0;   // guarded by m_lock
    std::atomic<int> m_nShown{0};  // written by the reader: 1 when the frame at m_nRead was shown
};

// Microseconds of a monotonic clock.
using NowUsFn = int64_t (*)();

class CPlaybackClock {
public:
    // Guarded by the owner's clock lock.
    void Init(const std::atomic<int>* queueSerial, double now);
    double Get(double now) const;
    void SetAt(double pts, int serial, double now);
    void Set(double pts, int serial, double now) { SetAt(pts, serial, now); }
    void SetSpeed(double speed, double now);
    void SyncTo(const CPlaybackClock& slave, double now);

    double pts = NAN;
    double ptsDrift = 0;
    double lastUpdated = 0;
    double speed = 1.0;
    int serial = -1;
    bool paused = false;
    const std::atomic<int>* queueSerial = nullptr;  // null: follows its own serial
};

}  // namespace kvplayer

#pragma once
// The output half of a media process: two receive queues of packs filled by
// the communicator's message threads, and one output thread per medium that
// holds the packs in the jitter buffer, joins video fragments into frames and
// hands frames to a sink.
//
//   message thread --QueueVideo--> [video dual queue] --"VideoOutputThr:0"--> joiner --> sink
//   message thread --QueueAudio--> [audio dual queue] --"AudioOutputThr:0"--> sink
//
// Each queue has one writer (its message thread) and one reader (its output
// thread); the dual queue is safe for that. Create and Close belong to the
// owner and are not called concurrently with each other.
#include <atomic>
#include <cstdint>
#include <span>

#include "KvAVProcessCore.h"
#include "KvDualQueue.h"
#include "KvEvent.h"
#include "KvRTPSliceCore.h"
#include "KvThread.h"

namespace kv {
class Clock;
}

// Where finished frames go. Called on the output threads.
class KvFrameOutSink {
public:
    virtual ~KvFrameOutSink() = default;
    virtual void OnVideoFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t pts, bool intact,
                                 bool gap) = 0;
    virtual void OnAudioFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t captureMs) = 0;
};

// What the link knows of its retransmission, read by the video output
// thread for adaptive playout.
struct KvLinkState {
    bool nackOn = false;
    int rttMs = 0;             // measured round trip, 0 when unknown
    uint64_t lostPackets = 0;  // packets counted lost so far (grows)
};
typedef void (*KvLinkProbeFunc)(void* user, KvLinkState* state);
// Packets rebuilt from parity or resent so far (grows); read as each video
// unit is queued, so it must be cheap (atomic loads).
typedef uint64_t (*KvRecoveryCountFunc)(void* user);

class CAVStreamOutput {
public:
    // `clock` none: the process-wide clock.
    explicit CAVStreamOutput(KvFrameOutSink& sink, kv::Clock* clock = nullptr);
    virtual ~CAVStreamOutput();
    CAVStreamOutput(const CAVStreamOutput&) = delete;
    CAVStreamOutput& operator=(const CAVStreamOutput&) = delete;

    // Frame buffer, both queues and both output threads; `jitterMs` is the
    // buffer time, 0 for none, KV_JITTER_AUTO for adaptive playout. 1 / 0
    // (logged; what was made is taken down again).
    int Create(uint32_t jitterMs);
    // Where adaptive playout learns about retransmission. Before Create.
    void SetLinkProbe(KvLinkProbeFunc func, KvRecoveryCountFunc recovered, void* user) {
        m_pProbe = func;
        m_pRecoveryCount = recovered;
        m_pProbeUser = user;
    }
    // How much earlier than its picture the sound must leave to be heard
    // with it (the sound output's latency). Any thread.
    void SetAudioLeadMs(int ms) { m_shared.audioLeadMs.store(ms, std::memory_order_relaxed); }
    // Stop packs, threads ended and joined, queues and frame buffer freed.
    void Close();
    bool IsOpen() const { return m_bOpen; }

    // Queue one media unit (36-byte header and media bytes). 1 when queued.
    int QueueVideo(int length, const uint8_t* unit);
    int QueueAudio(int length, const uint8_t* unit);

    // Counters for statistics and tests (any thread).
    struct Stats {
        std::atomic<uint64_t> videoQueued{0};
        std::atomic<uint64_t> audioQueued{0};
        std::atomic<uint64_t> videoDropped{0};  // refused at the queue
        std::atomic<uint64_t> audioDropped{0};
        std::atomic<uint64_t> videoFrames{0};   // frames handed to the sink
        std::atomic<uint64_t> audioFrames{0};
        std::atomic<uint64_t> videoBad{0};      // packs refused by the output thread
        std::atomic<uint64_t> audioBad{0};
        std::atomic<uint64_t> audioLate{0};     // sound dropped: too far behind its pictures
        // Playout, as the output threads last saw it (ms).
        std::atomic<uint32_t> videoTargetMs{0};   // what the video buffer holds
        std::atomic<uint32_t> videoJitterMs{0};   // measured spread of frame arrivals (adaptive)
        std::atomic<uint32_t> videoBehindMs{0};   // the last frame's lateness beyond its due time
        std::atomic<uint32_t> audioTargetMs{0};
        std::atomic<uint32_t> rttMs{0};           // the round trip adaptive playout used
        std::atomic<int32_t> avOffsetMs{0};       // sound behind its pictures (smoothed; adaptive)
        std::atomic<uint64_t> videoBufferedMsSum{0};  // sum over frames of the time held in the buffer
    };
    const Stats& GetStats() const { return m_stats; }
    // The video output thread's lateness of the frame being handed out
    // (read it on that thread, inside the frame callback).
    uint32_t VideoBehindMs() const { return m_videoGate.LastBehindMs(); }
    // Free packs of each queue (all of them once the threads caught up).
    int VideoFreePacks() const;
    int AudioFreePacks() const;

private:
    class JoinSink;
    static int VideoThreadBody(void* self);
    static int AudioThreadBody(void* self);
    static void VideoThreadStop(void* self);
    static void AudioThreadStop(void* self);
    int RunOutput(bool video);
    void OutputVideoPack(const KvRecvPack& pack);
    void OutputAudioPack(const KvRecvPack& pack);
    int Queue(bool video, int length, const uint8_t* unit);
    void PutStopPack(KvDualQueue* queue);
    uint32_t NowMs() const;

    KvFrameOutSink& m_sink;
    kv::Clock* m_pClock;  // not owned; none = process-wide clock

    // Made and freed by Create/Close (owner's thread) while no output thread
    // runs; read by the threads and the queue writers in between.
    KvDualQueue* m_pVideoQueue = nullptr;
    KvDualQueue* m_pAudioQueue = nullptr;
    KvPieceJoiner m_joiner;  // video output thread only (between Create and Close)
    KvJitterGate m_videoGate;  // video output thread only
    KvJitterGate m_audioGate;  // audio output thread only
    KvPlayoutShared m_shared;  // between the two gates
    bool m_bOpen = false;      // owner's thread
    KvLinkProbeFunc m_pProbe = nullptr;  // set before Create
    KvRecoveryCountFunc m_pRecoveryCount = nullptr;
    void* m_pProbeUser = nullptr;
    // The video queue's writer: the recovery count at its last unit, and when
    // it last moved.
    uint64_t m_ullRecoverySeen = 0;
    uint32_t m_unRecoveryMs = 0;
    // Video output thread: retransmission as last probed.
    uint32_t m_unProbeMs = 0;
    uint64_t m_ullLostSeen = 0;
    // The round trip is the smallest of the last readings: a single reading
    // also holds whatever kept the peer's report waiting, the network's
    // round trip is the floor.
    static constexpr int kRttReadings = 40;  // 10 s of probes
    int m_anRtt[kRttReadings] = {};
    int m_nRttNext = 0;
    bool m_bLossSeen = false;
    uint32_t m_unLastLossMs = 0;
    void ProbeLink(uint32_t nowMs);

    CKvThread m_videoThread;
    CKvThread m_audioThread;
    // Posted by the queue writers and the stop; waited on by an output
    // thread that finds its queue empty.
    CKvEvent m_videoReady;
    CKvEvent m_audioReady;
    std::atomic<int> m_nVideoRunning{0};
    std::atomic<int> m_nAudioRunning{0};

    Stats m_stats;
};

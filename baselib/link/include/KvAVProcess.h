#pragma once
// CAVProcess: the media process of one receive link. It owns the
// communicator and the UDP endpoint and turns the units that the
// communicator delivers into whole audio and video frames, released at a
// steady pace by the stream output (jitter buffer, fragment joining), and
// handed to its own virtual operations, which the terminal overrides.
//
//   socket thread -> channel (RTP, reordering, FEC, slices) -> message thread
//     -> OnReciveVideoData / OnReciveAudioData (unit checks, receive queue)
//     -> output thread (jitter buffer, fragments -> frame) -> OnVideoFrame / OnAudioFrame
//
// The process is receive-only: SendVideoStreamData and SendAudioStreamData
// do nothing.
//
// Locks: Create holds the main lock; Close holds the main lock and the two
// further locks. The frame operations run on the two output threads.
#include <atomic>
#include <cstdint>
#include <span>

#include "KvAVCommn.h"
#include "KvAVProcessOutput.h"
#include "KvMutex.h"
#include "KvRTPComm.h"

namespace kv {
class Clock;
}

class CAVProcess : private KvFrameOutSink {
public:
    // `clock` none: the process-wide clock (also given to the channels).
    explicit CAVProcess(kv::Clock* clock = nullptr);
    virtual ~CAVProcess();
    CAVProcess(const CAVProcess&) = delete;
    CAVProcess& operator=(const CAVProcess&) = delete;

    // Slot 1: a video frame is out. intact: no fragment of it was missing;
    // gap: frames before it were missing.
    virtual void OnVideoFrame(int streamIndex, const uint8_t* frame, int length, uint32_t ptsMs, int intact,
                              int gap);
    // Slot 2: an audio frame is out.
    virtual void OnAudioFrame(int streamIndex, const uint8_t* frame, int length, uint32_t captureMs);
    // Slot 3 (not called in this system).
    virtual int OnRemoteValue(int value);
    // Slot 4: the peer asked for a key frame (never on a receive-only link).
    virtual void OnRemoteKeyFrameRequest();

    // Jitter buffer time J (ms; 0 none; KV_JITTER_AUTO adaptive), local address and port P (sockets on P,
    // P + 2, P + 3), FEC settings of the communicator. 1 / 0.
    int Create(uint32_t jitterMs, const char* localIp, uint16_t localPort, int fecMethod, int fecRatio,
               int fecGroupSize);
    void Close();

    // Queue one received unit. 1 when queued.
    int OnReciveVideoData(int length, uint8_t* unit);
    int OnReciveAudioData(int length, uint8_t* unit);
    // Delivery functions given to the communicator (user = the media process).
    static int VideoDeliver(int length, uint8_t* unit, void* self);
    static int AudioDeliver(int length, uint8_t* unit, void* self);

    int SendVideoStreamData(const uint8_t* frame, int length);
    int SendAudioStreamData(const uint8_t* frame, int length);

    bool IsClosing() const { return m_bClosing.load(std::memory_order_acquire); }
    // Why the last Create failed (the caller's thread; cleared by each Create).
    const KvFailure& LastFailure() const { return m_failure; }
    void SetVideoFrameIntervalMs(int ms) { m_nVideoFrameIntervalMs.store(ms); }
    int VideoFrameIntervalMs() const { return m_nVideoFrameIntervalMs.load(); }
    // How much earlier than its pictures sound leaves in adaptive playout (the
    // sound output's latency). Any thread.
    void SetAudioLeadMs(int ms) { m_output.SetAudioLeadMs(ms); }

    // Parts, for statistics and tests.
    CKvAVCommn& Avcom() { return m_Avcom; }
    const CKvAVCommn& Avcom() const { return m_Avcom; }
    CKvUdpEndpoint& Endpoint() { return m_endpoint; }
    const CAVStreamOutput& Output() const { return m_output; }
    uint64_t UnitsRefused() const { return m_ullUnitsRefused.load(std::memory_order_relaxed); }

protected:
    // Asks the sender for a key frame (at most once a second) once the
    // request channel knows where the sender is.
    void AskForKeyFrame();

    kv::Clock* m_pClock;  // not owned

private:
    void OnVideoFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t pts, bool intact,
                         bool gap) override;
    void OnAudioFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t captureMs) override;
    static int InputAudio(void* self, int length, uint8_t* datagram);
    static int InputVideo(void* self, int length, uint8_t* datagram);
    static int InputVideoRequest(void* self, int length, uint8_t* datagram);
    static void KeyFrameRequested(void* self);
    static void ProbeLink(void* self, KvLinkState* state);
    static uint64_t RecoveredPackets(void* self);
    int Deliver(bool video, int length, uint8_t* unit);

    CKvMutexX m_mainLock;
    CKvMutexX m_lock2;
    CKvMutexX m_lock3;
    std::atomic<bool> m_bClosing{true};  // written under the locks; read by every thread
    char m_acLocalIp[64] = {};           // under the main lock
    std::atomic<int> m_nVideoFrameIntervalMs{0};

    CKvAVCommn m_Avcom;
    CKvUdpEndpoint m_endpoint;
    CAVStreamOutput m_output;
    std::atomic<uint64_t> m_ullUnitsRefused{0};
    bool m_bKeyFrameSeen = false;  // video message thread; reset at Create
    KvFailure m_failure;  // under the main lock

protected:
    // For a derived class's own reasons before it calls Create.
    KvFailure& Failure() { return m_failure; }
};

#pragma once
// CKvTerminal: the face of the UDP media transport to the application. The
// application gives it an object implementing CKvTermCmdIFace, sets the
// transport parameters, brings the link online on a local address and port,
// receives whole video frames and audio frames through the callbacks, reads
// network statistics and takes the link offline again. The link never sends
// media.
//
// On top of the media process it learns the picture size from the stream's
// sequence parameter set and marks every video frame as key or not and as
// damaged or not.
//
// Threads: the IFace_ calls come from the application's threads; the frame
// callbacks arrive on the two output threads (video on one, audio on the
// other) and must not call IFace_OfflineUser, since going offline waits for
// those threads.
#include <atomic>
#include <cstdint>

#include "KvAVProcess.h"
#include "KvMutex.h"
#include "KvTerminalCore.h"

// Implemented by the application.
class CKvTermCmdIFace {
public:
    virtual ~CKvTermCmdIFace() = default;
    // A video frame (Annex B access unit). damaged: do not trust it for
    // decoding on its own; key: an SPS or an IDR slice comes before its first
    // non-IDR slice (delimiters and SEI skipped), or it holds only parameter
    // sets.
    virtual void OnRemoteVideo(int streamIndex, const uint8_t* frame, int length, uint32_t ptsMs, int width,
                               int height, int damaged, int key) = 0;
    // An audio frame; the last three arguments are always 0.
    virtual void OnRemoteAudio(int streamIndex, const uint8_t* frame, int length, uint32_t captureMs, int reserved1,
                               int reserved2, int reserved3) = 0;
    // Not called in this system.
    virtual int OnRemoteValue(int /*value*/) { return 0; }
    // The peer asked for a key frame (never on a receive-only link).
    virtual void OnRemoteIdrRequest() {}
};

constexpr uint32_t KV_TERM_MAX_JITTER_MS = 600;
constexpr uint32_t KV_TERM_DEFAULT_JITTER_MS = 300;
constexpr int KV_TERM_NO_SIZE_LOG_EVERY = 400;
// While video waits for a key frame, one line says why at most this often.
constexpr uint32_t KV_TERM_KEY_WAIT_REPORT_MS = 5000;

struct KvTermRates {
    float videoSendKbps = 0, videoRecvKbps = 0, audioSendKbps = 0, audioRecvKbps = 0;
};
struct KvTermLosses {
    float videoPeerLoss = 100, videoOwnLoss = 100, audioPeerLoss = 100, audioOwnLoss = 100;
};

class CKvTerminal : public CAVProcess {
public:
    // `cmd` is not owned. `clock` none: the process-wide clock.
    explicit CKvTerminal(CKvTermCmdIFace* cmd, kv::Clock* clock = nullptr);
    ~CKvTerminal() override;

    // Jitter buffer time (at most 600 ms; 0 switches the buffer off;
    // KV_JITTER_AUTO sizes it from what the link measures) and
    // video retransmission requests. Before IFace_OnlineUser; the NACK switch
    // takes effect at once.
    void IFace_SetTransParams(uint32_t jitterMs, int nackOn);
    // 0, or -1.
    int IFace_OnlineUser(const char* localIp, uint16_t localPort);
    void IFace_OfflineUser();

    // Receive-only link: these do nothing.
    int IFace_SendVideoFrame(const uint8_t* frame, int length);
    int IFace_SendAudioFrame(const uint8_t* frame, int length);
    void SetVideoFrameRateForSmoother(int fps);

    // Rates in kbit/s (all 0 while offline) and loss percentages (all 100
    // while offline).
    void IFace_GetRateStatistics(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);
    void IFace_GetLossStatistics(float* videoPeerLoss, float* videoOwnLoss, float* audioPeerLoss,
                                 float* audioOwnLoss);

    bool IsOnline() const { return m_nOnline.load(std::memory_order_acquire) != 0; }
    uint32_t JitterBufferMs() const { return m_unJitterMs.load(); }
    int FecMethod() const { return m_nFecMethod; }
    int FecRatio() const { return m_nFecRatio; }
    int FecGroupSize() const { return m_nFecGroupSize; }
    // Picture size and dropped-frame count: written by the video output
    // thread; read them while offline or on that thread.
    KvPictureSize PictureSize() const { return m_size; }
    uint32_t FramesWithoutSize() const { return m_unFramesWithoutSize; }
    // Units that went by while video waited for a key frame (the stream was
    // joined after its last one, or a unit arrived damaged).
    uint64_t UnitsAwaitingKeyFrame() const { return m_ullUnitsAwaitingKey.load(std::memory_order_relaxed); }
    // Catching up (KvCatchUp) when decoding falls behind the stream: on in
    // the receiver application, off by default so that a diagnostic
    // receiver sees every frame. Before IFace_OnlineUser.
    void SetCatchUp(bool on) { m_bCatchUpOn.store(on); }
    // Frames left undecoded to catch up with the stream (KvCatchUp): pictures
    // nothing refers to, frames skipped on the way to a key frame, and how
    // often such a skip began.
    uint64_t FramesDroppedBehind() const { return m_ullDroppedBehind.load(std::memory_order_relaxed); }
    uint64_t FramesDroppedToKey() const { return m_ullDroppedToKey.load(std::memory_order_relaxed); }
    uint64_t CatchUpSkips() const { return m_ullCatchUpSkips.load(std::memory_order_relaxed); }

protected:
    void OnVideoFrame(int streamIndex, const uint8_t* frame, int length, uint32_t ptsMs, int intact,
                      int gap) override;
    void OnAudioFrame(int streamIndex, const uint8_t* frame, int length, uint32_t captureMs) override;
    int OnRemoteValue(int value) override;
    void OnRemoteKeyFrameRequest() override;

private:
    std::atomic<int> m_nOnline{0};
    CKvMutexX m_ifaceLock;     // IFace_OnlineUser, statistics, destruction
    CKvMutexX m_offlineLock;   // IFace_OfflineUser
    CKvMutexX m_offlineLock2;  // IFace_OfflineUser
    CKvTermCmdIFace* m_pCmd;   // not owned
    std::atomic<uint32_t> m_unJitterMs{KV_TERM_DEFAULT_JITTER_MS};
    int m_nFecMethod = 0;      // IFace_SetTransParams, read at IFace_OnlineUser (application's threads)
    int m_nFecRatio = 30;
    int m_nFecGroupSize = 22;
    KvPictureSize m_size;      // video output thread (reset while offline)
    uint32_t m_unFramesWithoutSize = 0;  // video output thread
    // Waiting for a key frame: video output thread.
    void AwaitKeyFrame(const char* reason);
    void KeyFrameCame();
    // false: the frame is left undecoded to catch up (video output thread).
    bool CatchUp(bool key, bool disposable);
    KvCatchUp m_catchUp;  // video output thread
    std::atomic<bool> m_bCatchUpOn{false};
    std::atomic<uint64_t> m_ullDroppedBehind{0};
    std::atomic<uint64_t> m_ullDroppedToKey{0};
    std::atomic<uint64_t> m_ullCatchUpSkips{0};
    bool m_bDamagedSinceKey = false;  // a damaged unit went up since the last intact key frame
    bool m_bKeyWaitReported = false;  // the wait in progress has been logged
    uint32_t m_unKeyWaitUnits = 0;    // units since the last report
    uint32_t m_unKeyWaitReportMs = 0;
    std::atomic<uint64_t> m_ullUnitsAwaitingKey{0};
};

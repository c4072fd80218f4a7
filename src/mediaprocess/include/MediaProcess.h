#pragma once
// CMediaProcess: the application's end of the UDP mirror. It owns one
// receive terminal, is that terminal's callback object, and for each of six
// sender channels decodes the received H.264 access units to I420 and the
// ADTS AAC frames to 16-bit PCM. Pictures and PCM leave through two virtual
// hooks that the presentation overrides. Channel 0 can also be recorded to a
// transport-stream file as it arrives.
//
//   terminal video output thread -> OnRemoteVideo -> [recorder] -> freeze gate
//       -> CX264_Decoder -> m_pVideoDecOut -> OnVideoDecoded
//
// When a stream ends its decoder is drained, so that the pictures held back
// for reordering (B-frames) are shown too: when the time stamps start over
// (a new stream on the same link), and at Close once the link is offline
// (then OnVideoDecoded runs on the closing thread, after the output threads
// have ended).
//   terminal audio output thread -> OnRemoteAudio -> [recorder]
//       -> [concealment of frames lost before it] -> CKvAudioFdkAac
//       -> PCM accumulator (4096-byte blocks) -> OnAudioDecoded
//
// A lost audio frame shows as a step of more than one frame between the
// capture times of two received frames; the decoder's concealment fills the
// gap with substitute PCM, so the sound keeps its timing and has no hole.
//
// Lifecycle: constructed closed; Create opens the decoders, the buffers and
// the link; Close takes the link offline first (which ends the output threads
// and waits for them) and then frees everything. Only one Create succeeds
// between two Close calls.
//
// Threads: Create, Close, StartDownRecord and StopDownRecord belong to the
// application's thread. The frame callbacks and the output hooks run on the
// terminal's two output threads (video on one, audio on the other) and must
// not call Close; only the pictures drained at Close reach OnVideoDecoded on
// the closing thread, after the output threads have ended. A derived class must call Close in its own destructor, so
// that no callback reaches it while it is being destroyed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "KvAudioFdkAac.h"
#include "KvMutex.h"
#include "KvTerminal.h"
#include "KvTsMux.h"
#include "KvX264_Decoder.h"

namespace kv {
class Clock;
}

constexpr int KV_MEDIA_CHANNELS = 6;
// Picture buffer of one channel: 1920 x 1280 x 3 bytes, room for I420 of up
// to 4,915,200 pixels.
constexpr size_t KV_MEDIA_VIDEO_OUT_BYTES = 7372800;
// PCM leaves in blocks of one stereo AAC frame: 1024 samples x 2 channels x 2 bytes.
constexpr int KV_MEDIA_PCM_BLOCK = 4096;
constexpr int KV_MEDIA_PCM_CAPACITY = 8192;
// The redundancy and group size the link is told to expect, for the log line.
constexpr int KV_MEDIA_FEC_RATIO = 30;
constexpr int KV_MEDIA_FEC_GROUP = 28;
constexpr int KV_MEDIA_SMOOTHER_FPS = 30;

// Gathers decoded PCM of one channel into fixed 4096-byte blocks. It works on
// a buffer that its owner provides (KV_MEDIA_PCM_CAPACITY bytes) and
// allocates nothing. Used by one thread at a time.
class KvPcmAccumulator {
public:
    enum class Result {
        PassedThrough,  // exactly one block: handed on unchanged
        Appended,       // kept; not yet a whole block
        Emitted,        // kept, and the first whole block was handed on
        Dropped,        // would take the fill to the capacity or beyond
    };

    void Attach(uint8_t* buffer, int capacity) {
        m_pBuffer = buffer;
        m_nCapacity = buffer ? capacity : 0;
        m_nFill = 0;
    }
    void Detach() { Attach(nullptr, 0); }
    bool IsAttached() const { return m_pBuffer != nullptr; }
    int Fill() const { return m_nFill; }
    int Capacity() const { return m_nCapacity; }

    // `emit` is called with each 4096-byte block that leaves.
    template <class Emit>
    Result Push(std::span<const uint8_t> pcm, Emit&& emit) {
        if (pcm.size() == static_cast<size_t>(KV_MEDIA_PCM_BLOCK)) {
            emit(pcm);
            return Result::PassedThrough;
        }
        if (!m_pBuffer || static_cast<size_t>(m_nFill) + pcm.size() >= static_cast<size_t>(m_nCapacity))
            return Result::Dropped;
        if (!pcm.empty()) std::memcpy(m_pBuffer + m_nFill, pcm.data(), pcm.size());
        m_nFill += static_cast<int>(pcm.size());
        if (m_nFill < KV_MEDIA_PCM_BLOCK) return Result::Appended;
        emit(std::span<const uint8_t>(m_pBuffer, KV_MEDIA_PCM_BLOCK));
        m_nFill -= KV_MEDIA_PCM_BLOCK;
        std::memmove(m_pBuffer, m_pBuffer + KV_MEDIA_PCM_BLOCK, static_cast<size_t>(m_nFill));
        return Result::Emitted;
    }

private:
    uint8_t* m_pBuffer = nullptr;  // not owned
    int m_nCapacity = 0;
    int m_nFill = 0;
};

// Audio frames lost between two received ones: the step from `lastMs` to
// `nowMs` (the frames' capture times) in whole frames of `frameUs`, rounded,
// less the one that arrived. A step that does not go forward, or goes
// further than KV_MEDIA_CONCEAL_MAX_MS, is a new stream or a pause of the
// sender, not a loss: 0. Rounding absorbs the millisecond truncation of the
// time stamps and capture jitter below half a frame.
constexpr uint32_t KV_MEDIA_CONCEAL_MAX_MS = 600;
inline uint32_t KvMedia_LostAudioFrames(uint32_t lastMs, uint32_t nowMs, uint32_t frameUs) {
    const int64_t stepMs = static_cast<int32_t>(nowMs - lastMs);  // time stamps wrap at 2^32
    if (frameUs == 0 || stepMs <= 0 || stepMs > KV_MEDIA_CONCEAL_MAX_MS) return 0;
    const int64_t frames = (stepMs * 1000 + frameUs / 2) / frameUs;
    return frames > 1 ? static_cast<uint32_t>(frames - 1) : 0;
}

class CMediaProcess : public CKvTermCmdIFace {
public:
    // freezeOnLoss: keep the last good picture from a damaged frame until an
    // intact key frame arrives (the setting UseFreezeFrameWhenLost). `clock`
    // none: the process-wide clock (handed to the link).
    explicit CMediaProcess(int freezeOnLoss, kv::Clock* clock = nullptr);
    ~CMediaProcess() override;
    CMediaProcess(const CMediaProcess&) = delete;
    CMediaProcess& operator=(const CMediaProcess&) = delete;

    // Opens buffers, decoders and codecs of the six channels and brings the
    // link online on localIp:localPort (audio on the port, video on port + 2,
    // requests on port + 3). false leaves the process closed with nothing
    // made.
    bool Create(const char* localIp, uint16_t localPort, uint32_t jitterMs, int nackOn);
    // Safe when already closed.
    void Close();
    bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
    // Why the last Create failed (the application's thread; cleared by each
    // Create).
    const KvFailure& LastFailure() const { return m_failure; }

    // Loss percentages of the link (peer's video report, own video loss,
    // peer's audio report, own audio loss); all 100 while offline.
    void GetTransStats(float* videoPeerLoss, float* videoOwnLoss, float* audioPeerLoss, float* audioOwnLoss);

    // Records channel 0 into a transport-stream file (appending to it).
    bool StartDownRecord(const char* path);
    void StopDownRecord();

    // Terminal callbacks (output threads).
    void OnRemoteVideo(int channel, const uint8_t* frame, int length, uint32_t ptsMs, int width, int height,
                       int damaged, int key) override;
    void OnRemoteAudio(int channel, const uint8_t* frame, int length, uint32_t captureMs, int reserved1,
                       int reserved2, int reserved3) override;

    // Output hooks; nothing here. The picture is I420, width x height x 3 / 2
    // bytes, valid during the call; the PCM is 44.1 kHz stereo 16-bit.
    virtual void OnVideoDecoded(int channel, const uint8_t* picture, int width, int height, uint32_t ptsMs,
                                int reserved);
    virtual void OnAudioDecoded(int channel, const uint8_t* pcm, int length, uint32_t ptsMs);
    // Not used by this system.
    virtual void OnRemoteNotify(int /*value1*/, int /*value2*/) {}

    // The link, for statistics.
    CKvTerminal& Terminal() { return *m_pTerminal; }
    const CKvTerminal& Terminal() const { return *m_pTerminal; }
    CTsMux& DownRecorder(int channel) { return m_aDownMux[channel]; }

    // Last picture size of a channel (video output thread; read it there or
    // while closed).
    int LastWidth(int channel) const { return m_anLastWidth[channel]; }
    int LastHeight(int channel) const { return m_anLastHeight[channel]; }
    uint32_t LastAudioTimestamp(int channel) const { return m_aunLastAudioTs[channel].load(); }
    bool IsDecodeEnabled(int channel) const { return m_anDecodeEnabled[channel].load() != 0; }
    bool IsDownRecording(int channel) const { return m_anDownRecord[channel].load() != 0; }

    // Counters (any thread).
    struct Stats {
        std::atomic<uint64_t> invalidChannel{0};  // frames for a channel outside 0..5
        std::atomic<uint64_t> videoFrames{0};     // access units taken for a valid channel
        std::atomic<uint64_t> videoFrozen{0};     // not decoded: waiting for an intact key frame
        std::atomic<uint64_t> videoDecoded{0};    // pictures handed to OnVideoDecoded
        std::atomic<uint64_t> videoDecodeFailed{0};  // decoder threw (-1)
        std::atomic<uint64_t> videoDrained{0};    // of the pictures, those drained at a stream's end
        std::atomic<uint64_t> audioFrames{0};
        std::atomic<uint64_t> audioDecodeFailed{0};
        std::atomic<uint64_t> audioConcealed{0};  // lost frames replaced by the decoder's concealment
        std::atomic<uint64_t> pcmBlocks{0};       // 4096-byte blocks handed to OnAudioDecoded
        std::atomic<uint64_t> pcmDropped{0};      // decoded blocks the accumulator could not hold
    };
    const Stats& GetStats() const { return m_stats; }

protected:
    // Decoded PCM of a channel into the accumulator (audio output thread).
    void OnPcmDecoded(int channel, std::span<const uint8_t> pcm);
    // True while the decoder of a stream that ended hands out the pictures
    // it held back (video output thread, or the closer after the link went
    // offline): OnVideoDecoded calls then come from the drain.
    bool DrainingVideo() const { return m_bDrainingVideo; }
    // The same, with the time stamp the blocks leave with.
    void PushPcm(int channel, std::span<const uint8_t> pcm, uint32_t ptsMs);
    // Substitute PCM for the frames lost before one that arrived at
    // `captureMs` (audio output thread).
    void ConcealLostAudio(int channel, uint32_t captureMs);

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

    bool CreateLocked(const char* localIp, uint16_t localPort, uint32_t jitterMs, int nackOn);
    // The stream of a channel ended: hand out the pictures its decoder holds
    // and make it ready for a new stream.
    void DrainVideo(int channel);
    static void OnDrainedPicture(void* self, int bytes, int width, int height);
    void PictureOut(int channel, int width, int height, uint32_t ptsMs);
    // Close steps after going offline: buffers, decoders, codecs, recorders.
    void ReleaseAll();
    static bool ValidChannel(int channel) { return channel >= 0 && channel < KV_MEDIA_CHANNELS; }

    std::unique_ptr<CKvTerminal> m_pTerminal;  // made by the constructor; the link calls back into this object
    int m_nVideoQuality = 3;                   // shown as "faster"

    // Buffers, decoders and codecs: made by Create and freed by Close on the
    // application's thread while the link is offline; in between used only
    // by the output threads (video state by the video thread, audio state by
    // the audio thread).
    Buffer m_pVideoDecOut[KV_MEDIA_CHANNELS];
    Buffer m_pAudioDecOut[KV_MEDIA_CHANNELS];
    KvPcmAccumulator m_aPcm[KV_MEDIA_CHANNELS];
    std::unique_ptr<CX264_Decoder> m_apDecoder[KV_MEDIA_CHANNELS];
    uint8_t m_aucDecoderOpened[KV_MEDIA_CHANNELS] = {};
    int m_anLastWidth[KV_MEDIA_CHANNELS] = {};   // video output thread
    int m_anLastHeight[KV_MEDIA_CHANNELS] = {};  // video output thread
    // Video output thread (the closer once the link is offline).
    uint32_t m_aunLastVideoTs[KV_MEDIA_CHANNELS] = {};
    bool m_abVideoSeen[KV_MEDIA_CHANNELS] = {};  // a unit was decoded since Create or the last drain
    bool m_bDrainingVideo = false;
    int m_nDrainChannel = 0;
    std::unique_ptr<CKvAudioFdkAac> m_apAac[KV_MEDIA_CHANNELS];
    uint8_t m_aucAacOpened[KV_MEDIA_CHANNELS] = {};

    KvFailure m_failure;     // Create and Close (under m_createLock)
    CKvMutexX m_createLock;  // Create and Close
    std::atomic<bool> m_bClosed{true};
    CKvMutexX m_closeLock2;  // Close, after the create lock
    CKvMutexX m_closeLock3;  // Close, after the second lock

    std::atomic<uint32_t> m_aunLastAudioTs[KV_MEDIA_CHANNELS] = {};  // audio output thread; read anywhere
    // Set by Create, cleared and set by the video output thread.
    std::atomic<int> m_anDecodeEnabled[KV_MEDIA_CHANNELS];
    const int m_nFreezeOnLoss;
    // Set by StartDownRecord and Create, read by the output threads.
    std::atomic<int> m_anDownRecord[KV_MEDIA_CHANNELS];
    // Each muxer locks its own streams and file.
    CTsMux m_aDownMux[KV_MEDIA_CHANNELS];

    Stats m_stats;
};

#pragma once
// MSAudioPlay: plays the mirrored sound (16-bit stereo PCM at 44,100 Hz) on
// the default SDL audio device through a ring of 36 buffers, each holding a
// block of up to 4096 bytes.
//
// It has no thread of its own. Play copies a block into the buffer at the
// write index and advances it; SDL's audio callback plays buffers from the
// done index on and advances the done index when a buffer has been played to
// its end, filling silence when the ring is empty.
//
// The ring's memory is fixed at Open (36 buffers, about 0.8 s), but what is
// queued is kept short: KvAudioDrift (see KvAudioDrift.h) decides for every
// block, from the ring's fill,
//  - to drop the block when it would take the ring past 100 ms (4410 frames)
//    beyond the device's own buffer, so a burst never builds up delay;
//  - to duplicate or remove a few single frames in it (at most 0.5 %, spread
//    over the block) so that the smoothed fill stays at 40 ms whatever the
//    difference between the sender's clock and the sound card's. A stream
//    whose fill stays within 6 ms of the target is played untouched.
// A block also finds no room when all 35 usable buffers are queued (many tiny
// blocks); the ring is full when (write index + 1) mod 36 equals the done
// index. What is refused is dropped without a message and counted.
//
//   buffers:  [done] [done+1] ... [write-1]  queued for the device
//             [write] ...  [done-1]           free for Play
//
// The fill is measured continuously: the callback notes the time of each
// pull of the device buffer (1024 frames), and Play counts the part of that
// pull still to be played, from the injected clock.
//
// Threads: Open, Close and the destructor on one owning thread; Play on one
// producer thread at a time (the audio output thread); the callback on SDL's
// audio thread; QueuedMs, OutputLatencyMs and GetStats on any thread. The
// write index is written only by Play and the done index only by the
// callback; each side reads the other's with acquire and publishes its own
// with release, which also hands over the buffer contents. Nothing is
// allocated after Open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "KvAudioDrift.h"

namespace kv {
class Clock;
}

constexpr int KV_WAVE_BUFFERS = 36;
constexpr int KV_WAVE_BUFFER_BYTES = 4096;
constexpr int KV_WAVE_RATE = 44100;
constexpr int KV_WAVE_CHANNELS = 2;
constexpr int KV_WAVE_FRAME_BYTES = 2 * KV_WAVE_CHANNELS;
// Frames SDL is asked to pull from the ring at a time (one AAC frame).
constexpr int KV_WAVE_DEVICE_FRAMES = 1024;
// Room behind each buffer for the frames a correction may duplicate.
constexpr int KV_WAVE_SLACK_BYTES =
    static_cast<int>(KvAudioDrift::MaxCorrectionFrames(KV_WAVE_BUFFER_BYTES / KV_WAVE_FRAME_BYTES,
                                                        KvAudioDriftConfig{}.maxCorrectionPpm)) *
    KV_WAVE_FRAME_BYTES;

// Counters since the last Open. Written by Play and the callback, read from
// any thread.
struct MSAudioPlayStats {
    std::atomic<uint64_t> blocksPlayed{0};     // blocks queued for the device
    std::atomic<uint64_t> blocksDropped{0};    // blocks refused: over the bound, or no free buffer
    std::atomic<uint64_t> framesInserted{0};   // single frames duplicated by the drift correction
    std::atomic<uint64_t> framesDropped{0};    // single frames removed by the drift correction
    std::atomic<uint64_t> emptyCallbacks{0};   // device pulls that ran out of sound and played silence
};

class MSAudioPlay {
public:
    // `clock` times the device's pulls (none: the process-wide clock).
    explicit MSAudioPlay(kv::Clock* clock = nullptr);
    virtual ~MSAudioPlay();
    MSAudioPlay(const MSAudioPlay&) = delete;
    MSAudioPlay& operator=(const MSAudioPlay&) = delete;

    // Brings up SDL audio and opens the default output device for 44,100 Hz,
    // signed 16-bit, 2 channels (SDL converts when the device wants another
    // format), makes the ring and starts playing. On failure logs "Wave out
    // open failed:%d!" (the device id SDL gave, 0, or -1 when SDL audio
    // itself could not start) and returns false; the player then accepts
    // nothing. false also when already open. Resets the counters and the
    // drift correction.
    bool Open();
    // Stops the device and returns only when the callback can no longer run,
    // then frees the ring. Safe when not open.
    void Close();
    bool IsOpen() const { return m_bOpened.load(std::memory_order_acquire); }

    // Queues PCM as blocks of up to 4096 bytes (a longer span is taken as
    // consecutive blocks); returns the bytes accepted. A block that would take
    // the queue past its bound, or finds no free buffer, is dropped with the
    // rest of the span, without a message; Stats counts it. An accepted block
    // may have a few frames duplicated or removed (see above); the return
    // value counts the bytes taken from `pcm`.
    int Play(std::span<const uint8_t> pcm);

    // Drift correction on (the default) or off: off, every accepted block is
    // played exactly as it came (the queue stays bounded all the same). Any
    // thread.
    void SetDriftCorrection(bool on) { m_bCorrect.store(on, std::memory_order_relaxed); }

    // Stops (true) or resumes (false) consuming the ring; while paused the
    // device plays silence and the ring fills. Open starts unpaused.
    void Pause(bool paused);

    // What a sample queued now waits before it is heard, in ms: the ring's
    // fill plus the device's buffer. 0 while closed.
    int QueuedMs() const;
    // The delay the sound settles at, in ms: the target fill plus the
    // device's buffer (the buffer asked for while closed). A scheduler
    // upstream leads the pictures' sound by this much.
    int OutputLatencyMs() const;
    // The bound on the ring's fill and its target, in ms (device buffer not
    // included).
    static int BoundMs();
    static int TargetMs();
    const MSAudioPlayStats& GetStats() const { return m_stats; }

private:
    static void AudioCallback(void* user, uint8_t* stream, int len);
    void Fill(uint8_t* stream, int len);
    uint32_t NowMs() const;
    // Queues one block of at most 4096 bytes; false when it was refused.
    bool PlayBlock(std::span<const uint8_t> block);

    struct Ring {
        uint8_t data[KV_WAVE_BUFFERS][KV_WAVE_BUFFER_BYTES + KV_WAVE_SLACK_BYTES];
        int length[KV_WAVE_BUFFERS];  // bytes in each buffer: written by Play before publishing
    };

    kv::Clock* m_pClock;               // not owned; none = process-wide clock
    uint32_t m_unDevice = 0;           // SDL audio device; owner's thread
    bool m_bAudioInit = false;         // SDL audio brought up by Open; owner's thread
    std::unique_ptr<Ring> m_pRing;     // made by Open, freed by Close
    std::atomic<int> m_nWriteIndex{0};  // written by Play
    std::atomic<int> m_nDoneIndex{0};   // written by the callback
    int m_nReadOffset = 0;              // callback: bytes of the done buffer already played
    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bCorrect{true};  // drift correction; read by Play

    KvAudioDrift m_drift;                       // Play (reset by Open before the device starts)
    std::atomic<uint64_t> m_ullBytesWritten{0};  // written by Play: bytes ever queued
    std::atomic<uint64_t> m_ullBytesRead{0};     // written by the callback: bytes ever taken
    std::atomic<uint32_t> m_unPullMs{0};         // written by the callback: clock at its last pull
    std::atomic<int> m_nDeviceFrames{KV_WAVE_DEVICE_FRAMES};  // written by Open: SDL's buffer in frames
    MSAudioPlayStats m_stats;
};

// The application's entry for decoded PCM: blocks of up to 4096 bytes go to
// the player; anything else (too long, negative, no player, no data) is
// dropped with "Invalid Audio PCM data len:%d when call PlayRemoteAudio!!".
// Returns the bytes the player accepted.
int PlayRemoteAudio(MSAudioPlay* player, const uint8_t* pcm, int len);

#pragma once
// MSAudioPlay: plays the mirrored sound (16-bit stereo PCM at 44,100 Hz) on
// the default SDL audio device through a ring of 36 buffers of 4096 bytes.
//
// It has no thread of its own. Play copies a block into the buffer at the
// write index and advances it; SDL's audio callback plays buffers from the
// done index on and advances the done index when a buffer has been played to
// its end, filling silence when the ring is empty. The ring is full when
// (write index + 1) mod 36 equals the done index, so at most 35 buffers are
// queued (about 0.8 s of sound); what does not fit is dropped.
//
//   buffers:  [done] [done+1] ... [write-1]  queued for the device
//             [write] ...  [done-1]           free for Play
//
// Threads: Open, Close and the destructor on one owning thread; Play on one
// producer thread at a time (the audio output thread); the callback on SDL's
// audio thread. The write index is written only by Play and the done index
// only by the callback; each side reads the other's with acquire and
// publishes its own with release, which also hands over the buffer contents.
// Nothing is allocated after Open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

constexpr int KV_WAVE_BUFFERS = 36;
constexpr int KV_WAVE_BUFFER_BYTES = 4096;
constexpr int KV_WAVE_RATE = 44100;
constexpr int KV_WAVE_CHANNELS = 2;

class MSAudioPlay {
public:
    MSAudioPlay();
    virtual ~MSAudioPlay();
    MSAudioPlay(const MSAudioPlay&) = delete;
    MSAudioPlay& operator=(const MSAudioPlay&) = delete;

    // Brings up SDL audio and opens the default output device for 44,100 Hz,
    // signed 16-bit, 2 channels (SDL converts when the device wants another
    // format), makes the ring and starts playing. On failure logs "Wave out
    // open failed:%d!" (the device id SDL gave, 0, or -1 when SDL audio
    // itself could not start) and returns false; the player then accepts
    // nothing. false also when already open.
    bool Open();
    // Stops the device and returns only when the callback can no longer run,
    // then frees the ring. Safe when not open.
    void Close();
    bool IsOpen() const { return m_bOpened.load(std::memory_order_acquire); }

    // Queues PCM in buffers of up to 4096 bytes; returns the bytes accepted.
    // What does not fit in the ring is dropped without a message.
    int Play(std::span<const uint8_t> pcm);

    // Stops (true) or resumes (false) consuming the ring; while paused the
    // device plays silence and the ring fills. Open starts unpaused.
    void Pause(bool paused);

private:
    static void AudioCallback(void* user, uint8_t* stream, int len);
    void Fill(uint8_t* stream, int len);

    struct Ring {
        uint8_t data[KV_WAVE_BUFFERS][KV_WAVE_BUFFER_BYTES];
        int length[KV_WAVE_BUFFERS];  // bytes in each buffer: written by Play before publishing
    };

    uint32_t m_unDevice = 0;           // SDL audio device; owner's thread
    bool m_bAudioInit = false;         // SDL audio brought up by Open; owner's thread
    std::unique_ptr<Ring> m_pRing;     // made by Open, freed by Close
    std::atomic<int> m_nWriteIndex{0};  // written by Play
    std::atomic<int> m_nDoneIndex{0};   // written by the callback
    int m_nReadOffset = 0;              // callback: bytes of the done buffer already played
    std::atomic<bool> m_bOpened{false};
};

// The application's entry for decoded PCM: blocks of up to 4096 bytes go to
// the player; anything else (too long, negative, no player, no data) is
// dropped with "Invalid Audio PCM data len:%d when call PlayRemoteAudio!!".
// Returns the bytes the player accepted.
int PlayRemoteAudio(MSAudioPlay* player, const uint8_t* pcm, int len);

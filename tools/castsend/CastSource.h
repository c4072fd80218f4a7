#pragma once
// Media sources of castsend: something that yields H.264 access units and
// ADTS AAC frames in the order they are to be sent, each with the moment it
// is due (on a timeline shared by both media) and the time stamp it carries.
//
//   TestSource: generated moving picture -> libx264 (low latency) -> AUs
//               generated tone           -> fdk-aac                -> ADTS
//   FileSource: FFmpeg demuxer -> h264_mp4toannexb                 -> AUs
//               AAC 44.1 kHz stereo LC   -> ADTS header added      -> ADTS
//               any other audio -> decode -> resample -> fdk-aac   -> ADTS
//
// A source is used by one thread (the pacing loop); only RequestKeyFrame may
// be called from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KvAudioFdkAac.h"

struct AVPacket;

struct CastItem {
    bool video = false;
    const uint8_t* data = nullptr;  // valid until the next call of Next
    int length = 0;
    uint32_t dueMs = 0;  // position on the shared timeline (pacing)
    uint32_t ptsMs = 0;  // stamp: ms since the first unit of this medium
    bool key = false;    // video: the AU holds an IDR picture
};

struct CastSourceStats {
    uint64_t videoTooLarge = 0;  // AUs above the link's frame limit, skipped
    uint64_t audioTooLarge = 0;  // audio frames of 900 bytes or more, skipped
    uint64_t queueFull = 0;      // items lost because the pending queue was full
    uint64_t idrForced = 0;      // key frames forced on request
    uint64_t readErrors = 0;
};

class CastSource {
public:
    virtual ~CastSource() = default;
    // false with a one-line reason.
    virtual bool Open(std::string* error) = 0;
    // Next item in send order; false at the end of the media.
    virtual bool Next(CastItem* item) = 0;
    // The receiver asked for a key frame (any thread). Only a live encoder
    // can honour it.
    virtual void RequestKeyFrame() {}
    virtual std::string Describe() const = 0;
    const CastSourceStats& Stats() const { return m_stats; }

protected:
    CastSourceStats m_stats;
};

// Fixed ring of items waiting to be handed out: video items own an AVPacket
// (moved in), audio items a copy of the frame. Nothing is allocated after
// construction; the item handed out last stays valid until the next Pop.
class PendingItems {
public:
    static constexpr int kSlots = 64;
    static constexpr int kAudioBytes = 1024;
    PendingItems();
    ~PendingItems();
    PendingItems(const PendingItems&) = delete;
    PendingItems& operator=(const PendingItems&) = delete;

    bool PushVideo(AVPacket* moveFrom, uint32_t dueMs, uint32_t ptsMs, bool key);
    bool PushAudio(const uint8_t* frame, int length, uint32_t dueMs, uint32_t ptsMs);
    bool Pop(CastItem* out);
    bool Empty() const { return m_count == 0; }

private:
    struct Slot {
        CastItem item;
        AVPacket* packet = nullptr;
        uint8_t audio[kAudioBytes];
    };
    void ReleaseLast();
    Slot m_slots[kSlots];
    int m_head = 0;
    int m_count = 0;
    int m_last = -1;  // slot handed out last
};

// fdk-aac encoder fed with 16-bit stereo 44.1 kHz PCM of any chunking; whole
// 1024-sample frames are encoded and their ADTS frames queued.
class AacFrameEncoder {
public:
    static constexpr int kFrameSamples = 1024;
    static constexpr int kSampleRate = 44100;
    static constexpr int kFramePcmBytes = kFrameSamples * 4;
    bool Open(std::string* error);
    void Close();
    // Adds PCM; each finished frame goes to `out` with a stamp counted from
    // the frames produced so far. dueBaseMs is added to both stamps.
    void Add(const uint8_t* pcm, size_t bytes, uint32_t dueBaseMs, PendingItems* out, CastSourceStats* stats);

private:
    CKvAudioFdkAac m_aac;
    bool m_open = false;
    uint8_t m_pcm[kFramePcmBytes];
    size_t m_pcmFill = 0;
    uint64_t m_framesOut = 0;
    uint8_t m_out[2 + KV_AAC_BITSTREAM_BYTES];
};

// markPeriodMs > 0: A/V marks (a flash and a beep) at every multiple of it.
std::unique_ptr<CastSource> MakeTestSource(int width, int height, int fps, int bitrateKbps, int keyIntervalS,
                                           bool audio, uint32_t markPeriodMs);
std::unique_ptr<CastSource> MakeFileSource(const std::string& path, bool audio);

// Draws `number` in decimal with a blocky font into an 8-bit plane, white
// digits on a black band, `cell` pixels per font dot. Clipped to the plane.
void DrawNumber(uint8_t* plane, int stride, int width, int height, int x, int y, int cell, uint32_t number);

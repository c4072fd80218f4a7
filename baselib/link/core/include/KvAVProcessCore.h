#pragma once
// Pure pieces of the stream output: the receive pack that carries one media
// unit from a message thread to an output thread, and the jitter gate that
// decides, for the oldest queued pack, whether to wait, resynchronise or
// output it now.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "KvPlayoutTarget.h"
#include "KvRtpBlock.h"

// Kinds of receive packs.
constexpr int32_t KV_PACK_VIDEO = 10002;
constexpr int32_t KV_PACK_AUDIO = 10003;
constexpr int32_t KV_PACK_STOP = 10004;
// The unit came with (or right behind) a packet that was rebuilt or resent.
constexpr uint8_t KV_PACK_FLAG_RECOVERED = 1;

constexpr uint32_t KV_MEDIA_UNIT_MAX = 2048;  // media unit header included
constexpr int KV_VIDEO_RECV_PACKS = 2000;
constexpr int KV_AUDIO_RECV_PACKS = 500;

// One element of a receive queue (2104 bytes). The unit is a media unit as
// it came off the wire: 36-byte header, then media bytes.
struct KvRecvPack {
    int32_t kind;           // KV_PACK_*
    uint32_t unitLen;       // bytes of `unit` in use
    uint32_t reserved;      // 0
    uint32_t arrivalSec;    // tick when queued, as seconds
    uint32_t arrivalUsec;   // and microseconds
    uint8_t flags;          // KV_PACK_FLAG_*
    uint8_t pad[35];
    uint8_t unit[KV_MEDIA_UNIT_MAX];

    uint32_t ArrivalMs() const { return arrivalSec * 1000u + arrivalUsec / 1000u; }
};
static_assert(sizeof(KvRecvPack) == 2104, "receive pack layout");

// Media unit header (little-endian):
//
//   0 media length | 4 reserved | 8 reserved | 12 capture ms | 16 pts ms |
//  20 frame number | 24 fragment count (16) | 26 fragment index (16) |
//  28 kind (2) | 29 stream index | 30 fragment marker | 31 reserved | 32 reserved
struct KvMediaUnitView {
    const uint8_t* p;

    static uint32_t Le32(const uint8_t* q) {
        return uint32_t{q[0]} | (uint32_t{q[1]} << 8) | (uint32_t{q[2]} << 16) | (uint32_t{q[3]} << 24);
    }
    static uint16_t Le16(const uint8_t* q) { return static_cast<uint16_t>(q[0] | (q[1] << 8)); }

    uint32_t MediaLength() const { return Le32(p + 0); }
    uint32_t CaptureMs() const { return Le32(p + 12); }
    uint32_t Pts() const { return Le32(p + 16); }
    uint32_t FrameNumber() const { return Le32(p + 20); }
    uint16_t FragmentCount() const { return Le16(p + 24); }
    uint16_t FragmentIndex() const { return Le16(p + 26); }
    uint8_t Kind() const { return p[28]; }
    uint8_t StreamIndex() const { return p[29]; }
    uint8_t FragmentMarker() const { return p[30]; }
    const uint8_t* Media() const { return p + KV_MEDIA_UNIT_HEADER_LEN; }
};

// What the output thread does with the oldest pack.
enum class KvGateAction {
    Sleep,   // not yet: sleep 2 ms and look again
    Again,   // resynchronised: look again at once (the pack stays queued)
    Output,  // take the pack and output it
    Stop,    // a stop pack: end the thread
    Drop,    // take the pack and discard it: sound too late to be played in step
};

// What the two output threads share in adaptive playout: the video's mapping
// from time stamps to ticks, so that sound is played in step with the
// pictures, and how far ahead of a picture's due time its sound must leave
// (the sound output's own latency).
struct KvPlayoutShared {
    std::atomic<uint32_t> videoMapMs{0};     // a picture is due at pts + videoMapMs (wrapping)
    std::atomic<uint32_t> videoMapTickMs{0}; // when the video thread last wrote the map
    std::atomic<bool> videoMapValid{false};
    std::atomic<int32_t> audioLeadMs{0};     // set by the owner of the sound output
};

// The jitter buffer of one medium. Until the oldest pack has aged to 80 % of
// the buffer time (the "mid" threshold), nothing is output; then packs follow
// the spacing of their time stamps, measured from the moment the last one was
// output. Lateness accumulates in `lag` and lets later packs out earlier; an
// over-full buffer (age at 100 %) runs 5 ms ahead per pack. Time stamps going
// back, a pause of more than 2 s (audio: also a step of more than 600 ms) and
// a buffer that stays nearly empty (age under 20 %) for more than 20 packs and
// 4 s put the gate back into waiting.
//
// With the buffer time KV_JITTER_AUTO the gate plays out adaptively instead
// (KvPlayoutTarget): each pack is due at its time stamp plus a delay sized
// from the measured spread of arrivals; time stamps going back or a pack
// more than 2 s from its due time start the estimate over. Sound follows the
// pictures' mapping, leaving early by the sound output's latency, and sound
// more than kAudioLateMs behind its due time is dropped.
//
// Touched only by its output thread (the shared block is atomic).
class KvJitterGate {
public:
    static constexpr uint32_t kJumpMs = 2000;
    static constexpr uint32_t kAudioJumpMs = 600;
    static constexpr uint32_t kAheadMs = 5;
    static constexpr uint32_t kLowRunPacks = 20;
    static constexpr uint32_t kLowRunMs = 4000;
    static constexpr uint32_t kAudioLateMs = 80;
    static constexpr uint32_t kVideoMapFreshMs = 1000;

    // Thresholds from the buffer time J: low 20 %, mid 80 %, full 100 %;
    // KV_JITTER_AUTO: adaptive playout.
    void Configure(uint32_t jitterMs, bool audio);
    // The block the two gates of one output share (adaptive playout); none:
    // each medium plays out on its own.
    void SetShared(KvPlayoutShared* shared) { m_pShared = shared; }
    // Starts over in the waiting state.
    void Start();

    // One look at the oldest pack. `stop` marks a stop pack; `frameEnd` a
    // pack that completes its frame (the arrival adaptive playout measures).
    // `recovered` marks a pack that waited for a lost packet to be rebuilt or
    // resent (left out of the measured spread).
    KvGateAction Step(uint32_t nowMs, uint32_t arrivalMs, bool stop, uint32_t pts, bool frameEnd = true,
                      bool recovered = false);

    bool Off() const { return m_bOff; }
    bool Auto() const { return m_bAuto; }
    // How far behind its due time the last pack output was (ms, >= 0): the
    // age beyond the buffer time, or beyond the adaptive due time.
    uint32_t LastBehindMs() const { return m_unLastBehindMs; }
    // The hold the buffer aims at now: the fixed buffer time, or the
    // adaptive target.
    uint32_t TargetMs() const { return m_bAuto ? m_playout.TargetMs() : m_unFullMs; }
    KvPlayoutTarget& Playout() { return m_playout; }
    const KvPlayoutTarget& Playout() const { return m_playout; }
    bool Waiting() const { return m_bWaiting; }
    uint32_t LowMs() const { return m_unLowMs; }
    uint32_t MidMs() const { return m_unMidMs; }
    uint32_t FullMs() const { return m_unFullMs; }
    int64_t LagMs() const { return m_llLag; }
    uint32_t Resyncs() const { return m_unResyncs; }

private:
    KvGateAction Resync(uint32_t pts);
    // Time stamps went back: logged, then a resync.
    KvGateAction PtsBack(uint32_t pts);
    KvGateAction StepAuto(uint32_t nowMs, uint32_t arrivalMs, bool stop, uint32_t pts, bool frameEnd,
                          bool recovered);
    uint32_t AutoDueMs(uint32_t nowMs, uint32_t pts) const;

    bool m_bAudio = false;
    bool m_bOff = true;
    bool m_bAuto = false;
    KvPlayoutTarget m_playout;          // adaptive playout
    KvPlayoutShared* m_pShared = nullptr;  // not owned
    bool m_bHeadFed = false;            // the head pack's arrival went into the estimate
    bool m_bFrameRecovered = false;     // a piece of the frame being fed was recovered
    uint32_t m_unLastBehindMs = 0;
    uint32_t m_unLowMs = 0;
    uint32_t m_unMidMs = 0;
    uint32_t m_unFullMs = 0;

    bool m_bWaiting = true;
    uint32_t m_unBaseMs = 0;   // b: when the last pack was output (or waiting ended)
    uint32_t m_unLastPts = 0;
    int64_t m_llLag = 0;
    uint32_t m_unLowCount = 0; // i: packs in a row output with a low buffer
    uint32_t m_unLowStartMs = 0;
    uint32_t m_unResyncs = 0;
};

#pragma once
// Adaptive playout: how long the jitter buffer holds a frame, sized from
// what the link measures instead of a fixed setting.
//
// Every frame has a transit time, its arrival tick less its time stamp (the
// two clocks differ by an unknown constant, so only differences mean
// anything). The fastest recent transit is the base: a frame that took the
// base transit came through without queueing. A frame is played at
//
//     due = pts + delay,   delay = base + target
//
// and the target covers, beyond the base:
//   - the spread of frame arrivals: a high percentile (not the mean) of the
//     recent frames' transit above the base; frames that waited for a lost
//     packet to be rebuilt or resent are left out of it (their delay is the
//     recovery's, not the network's spread);
//   - the decode time's spread (a frame that decodes slowly must not make the
//     next one late);
//   - while retransmission is on and packets are being lost, room for the
//     asks that recover them: a few of the link's round trips.
// A frame whose recovery took longer (a wait for the end of an FEC group, a
// resent packet lost again) leaves late, as one would with no buffer: the
// hold is not raised for everybody to cover the slowest repairs.
//
// The delay follows its goal smoothly: it rises at once to the goal when a
// frame came in late (the picture already waited, so the step costs
// nothing more), otherwise by at most half a frame interval per frame, and
// it falls by at most 1 % of the time that passes (10 ms a second; 10 % in
// the first 3 seconds, while the first frames still set the base), so no
// change ever skips or repeats more than a frame. The base is the minimum of
// two alternating 2-second windows, so it follows the drift between the
// sender's clock and ours and a path that got slower.
//
// Pure and single-threaded: its owner (an output thread) feeds it arrivals
// and decode times and asks for due times.
#include <array>
#include <cstddef>
#include <cstdint>

// The jitter buffer time that asks for adaptive playout.
constexpr uint32_t KV_JITTER_AUTO = 0xFFFFFFFFu;
// Bounds of the adaptive target.
constexpr uint32_t KV_PLAYOUT_MAX_MS = 600;
// Retransmission budget of adaptive playout: that of a fixed buffer this long.
constexpr uint32_t KV_PLAYOUT_AUTO_BUDGET_BASE_MS = 300;

class KvPlayoutTarget {
public:
    static constexpr uint32_t kWindowMs = 2000;     // one of the two base windows
    static constexpr uint32_t kInitialTargetMs = 20;  // before any spread is known
    static constexpr uint32_t kMarginMs = 2;        // above the measured spread
    static constexpr int kShrinkPerMille = 10;      // the delay falls 10 ms a second at most
    static constexpr uint32_t kWarmUpMs = 3000;     // the stream's first seconds
    static constexpr int kWarmUpShrinkPerMille = 100;  // the fall allowed meanwhile
    static constexpr uint32_t kLossRecentMs = 5000;  // a loss this recent keeps room for asks
    static constexpr uint32_t kRttRounds = 3;       // round trips kept for the asks
    static constexpr uint32_t kSpreadPercent = 95;  // percentile of the transit spread
    static constexpr size_t kSamples = 128;         // frames the spread is taken over
    static constexpr size_t kDecodeSamples = 64;

    // Forget everything: the next frame starts a new stream.
    void Reset();
    bool Started() const { return m_bStarted; }

    // A frame arrived whole at `arrivalMs` with time stamp `pts` (video: the
    // arrival of its last piece; audio: each unit). `recovered`: it waited for
    // a lost packet to be rebuilt or resent.
    void OnFrame(uint32_t arrivalMs, uint32_t pts, bool recovered = false);
    // Time spent decoding and handing on one frame.
    void OnDecodeTime(uint32_t ms);
    // Retransmission: on or off, the round-trip time the link measured, and
    // when the last packet was counted lost (only meaningful with `lossSeen`).
    void SetRetransmission(bool nackOn, int rttMs, bool lossSeen, uint32_t lastLossMs);

    // The tick at which a frame with time stamp `pts` is due.
    uint32_t DueMs(uint32_t pts) const;
    // The tick at which the frame would arrive with the fastest recent transit.
    uint32_t BaseDueMs(uint32_t pts) const { return pts + m_unAnchor + static_cast<uint32_t>(m_llBase); }
    // Transit of a frame less the current delay: > 0 when it came in late.
    int64_t LatenessMs(uint32_t arrivalMs, uint32_t pts) const;

    // Current delay beyond the base transit (what the buffer holds now).
    uint32_t TargetMs() const;
    // The goal the target moves towards.
    uint32_t GoalMs() const { return m_unGoalMs; }
    // The spread of arrivals the goal covers.
    uint32_t JitterMs() const { return m_unJitterMs; }
    uint32_t DecodeSpreadMs() const { return m_unDecodeSpreadMs; }
    uint32_t RetransRoomMs() const { return m_unRetransRoomMs; }
    // Playout delay and base transit, both relative to the first frame's
    // transit (so they can be compared with each other, not with ticks).
    int64_t DelayMs() const;
    int64_t BaseMs() const { return m_llBase; }

private:
    int64_t Transit(uint32_t arrivalMs, uint32_t pts) const;
    void UpdateBase(uint32_t arrivalMs, int64_t transit);
    void UpdateGoal();
    uint32_t SpreadPercentile() const;

    bool m_bStarted = false;
    uint32_t m_unAnchor = 0;       // transit of the first frame: transits are kept relative to it
    int64_t m_llDelayUs = 0;       // due = pts + anchor + delay (microseconds, for slow steps)
    int64_t m_llBase = 0;          // fastest recent transit (relative)
    int64_t m_llCurMin = 0;        // minimum of the current window
    int64_t m_llPrevMin = 0;       // minimum of the window before
    bool m_bPrevValid = false;
    uint32_t m_unWindowStartMs = 0;
    uint32_t m_unStartMs = 0;       // arrival of the first frame
    uint32_t m_unLastArrivalMs = 0;
    uint32_t m_unLastPts = 0;

    std::array<uint16_t, kSamples> m_spread{};  // transit above the base, ms (ring)
    size_t m_nSpread = 0;
    size_t m_nSpreadNext = 0;
    bool m_bNackOn = false;
    bool m_bLossRecent = false;
    int m_nRttMs = 0;
    std::array<uint16_t, kDecodeSamples> m_decode{};
    size_t m_nDecode = 0;
    size_t m_nDecodeNext = 0;

    uint32_t m_unJitterMs = 0;
    uint32_t m_unDecodeSpreadMs = 0;
    uint32_t m_unRetransRoomMs = 0;
    uint32_t m_unGoalMs = kInitialTargetMs;
};

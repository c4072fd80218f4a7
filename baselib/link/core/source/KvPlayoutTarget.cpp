/*
 * Computes an adaptive playout delay from each frame's arrival time and timestamp. OnFrame anchors
 * the first frame's transit. It then tracks a windowed minimum transit as the base and records
 * each frame's transit above that base in a ring. Finally it moves the delay toward the base plus
 * a goal. The goal is the spread percentile plus decode-time spread, retransmission room and a
 * margin. OnDecodeTime and SetRetransmission feed the goal's other inputs, and Reset returns
 * everything to the unstarted state.
 */
#include "KvPlayoutTarget.h"

#include <algorithm>

namespace {
constexpr int64_t kUsPerMs = 1000;
constexpr uint32_t kMaxRetransRoomMs = 200;
constexpr uint32_t kDefaultFrameMs = 33;

template <size_t N>
uint32_t Percentile(const std::array<uint16_t, N>& ring, size_t count, uint32_t percent) {
    if (count == 0) return 0;
    std::array<uint16_t, N> work;
    std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(count), work.begin());
    // Nearest-rank index, ceil(count*percent/100)-1: count 10 at 95 gives (950+99)/100-1 = 9, the
    // largest sample; count 1 always gives 0.
    const size_t k = (count * percent + 99) / 100 - 1;
    auto end = work.begin() + static_cast<std::ptrdiff_t>(count);
    std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(k), end);
    return work[k];
}

template <size_t N>
void Push(std::array<uint16_t, N>& ring, size_t* count, size_t* next, int64_t value) {
    // Overwrites the oldest slot once full; negative values, such as a transit below the base, are
    // stored as 0.
    ring[*next] = static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535));
    *next = (*next + 1) % N;
    if (*count < N) ++*count;
}
}  // namespace

void KvPlayoutTarget::Reset() { *this = KvPlayoutTarget{}; }

int64_t KvPlayoutTarget::Transit(uint32_t arrivalMs, uint32_t pts) const {
    // Relative to the first frame's transit, so that the two clocks' offset
    // (any 32-bit value) never meets the wrap.
    return static_cast<int32_t>(arrivalMs - pts - m_unAnchor);
}

int64_t KvPlayoutTarget::LatenessMs(uint32_t arrivalMs, uint32_t pts) const {
    return static_cast<int32_t>(arrivalMs - DueMs(pts));
}

uint32_t KvPlayoutTarget::DueMs(uint32_t pts) const {
    // The due time is on the arrival clock, and like the other sums it wraps modulo 2^32, so
    // callers compare through a signed difference as LatenessMs does.
    return pts + m_unAnchor + static_cast<uint32_t>(static_cast<int64_t>(m_llDelayUs / kUsPerMs));
}

int64_t KvPlayoutTarget::DelayMs() const { return m_llDelayUs / kUsPerMs; }

uint32_t KvPlayoutTarget::TargetMs() const {
    // Reported relative to the base, so the lowest transit seen maps to 0.
    const int64_t t = m_llDelayUs / kUsPerMs - m_llBase;
    return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, KV_PLAYOUT_MAX_MS));
}

void KvPlayoutTarget::UpdateBase(uint32_t arrivalMs, int64_t transit) {
    // An unsigned difference survives clock wrap; the base is the minimum of the current and
    // previous windows, so an old minimum leaves after one to two windows.
    if (arrivalMs - m_unWindowStartMs >= kWindowMs) {
        m_llPrevMin = m_llCurMin;
        m_bPrevValid = true;
        m_llCurMin = transit;
        m_unWindowStartMs = arrivalMs;
    } else {
        m_llCurMin = std::min(m_llCurMin, transit);
    }
    m_llBase = m_bPrevValid ? std::min(m_llPrevMin, m_llCurMin) : m_llCurMin;
}

void KvPlayoutTarget::UpdateGoal() {
    m_unJitterMs = Percentile(m_spread, m_nSpread, kSpreadPercent);
    if (m_nDecode > 0) {
        const uint32_t high = Percentile(m_decode, m_nDecode, kSpreadPercent);
        const uint32_t mid = Percentile(m_decode, m_nDecode, 50);
        // How far slow decodes sit above the median decode time.
        m_unDecodeSpreadMs = high - mid;
    }
    m_unRetransRoomMs = 0;
    if (m_bNackOn && m_bLossRecent && m_nRttMs > 0)
        m_unRetransRoomMs = std::min(kRttRounds * static_cast<uint32_t>(m_nRttMs), kMaxRetransRoomMs);
    const uint64_t goal = uint64_t{m_unJitterMs} + m_unRetransRoomMs + m_unDecodeSpreadMs + kMarginMs;
    m_unGoalMs = static_cast<uint32_t>(std::min<uint64_t>(goal, KV_PLAYOUT_MAX_MS));
}

void KvPlayoutTarget::OnFrame(uint32_t arrivalMs, uint32_t pts, bool recovered) {
    if (!m_bStarted) {
        m_bStarted = true;
        m_unAnchor = arrivalMs - pts;
        m_unWindowStartMs = arrivalMs;
        m_unStartMs = arrivalMs;
        m_llCurMin = 0;
        m_llBase = 0;
        m_llDelayUs = int64_t{kInitialTargetMs} * kUsPerMs;
        m_unLastArrivalMs = arrivalMs;
        m_unLastPts = pts;
        Push(m_spread, &m_nSpread, &m_nSpreadNext, 0);
        UpdateGoal();
        return;
    }
    const int64_t transit = Transit(arrivalMs, pts);
    // Tested against the delay before this frame changes it.
    const bool late = transit * kUsPerMs > m_llDelayUs;
    // Recovered frames neither move the base nor add spread, but still update the goal and step
    // the delay.
    if (!recovered) {
        UpdateBase(arrivalMs, transit);
        Push(m_spread, &m_nSpread, &m_nSpreadNext, transit - m_llBase);
    }
    UpdateGoal();

    const int32_t ptsStep = static_cast<int32_t>(pts - m_unLastPts);
    // A timestamp step of 40 gives 40 ms; a step of zero, negative or of 1000 or more falls back
    // to 33 ms.
    const int64_t frameMs = ptsStep > 0 && ptsStep < 1000 ? ptsStep : kDefaultFrameMs;
    const int64_t elapsedMs = std::max<int64_t>(0, static_cast<int32_t>(arrivalMs - m_unLastArrivalMs));
    m_unLastArrivalMs = arrivalMs;
    m_unLastPts = pts;

    const int64_t goalUs = (m_llBase + m_unGoalMs) * kUsPerMs;
    if (goalUs > m_llDelayUs) {
        // Up: at once after a late frame, else half a frame interval a frame.
        m_llDelayUs = late ? goalUs : std::min(goalUs, m_llDelayUs + frameMs * kUsPerMs / 2);
    } else if (goalUs < m_llDelayUs) {
        // Down: 1 % of the time that passed; 10 % in the stream's first
        // seconds, while the first frames (a large key frame among them) are
        // still setting the base and nobody watches a steady picture yet.
        const bool warmingUp = static_cast<int32_t>(arrivalMs - m_unStartMs) < static_cast<int32_t>(kWarmUpMs);
        // Kept in microseconds so small steps still count: 33 ms elapsed at 10 per mille gives 330
        // us, which would truncate to 0 in milliseconds.
        const int64_t stepUs = elapsedMs * kUsPerMs * (warmingUp ? kWarmUpShrinkPerMille : kShrinkPerMille) / 1000;
        m_llDelayUs = std::max(goalUs, m_llDelayUs - stepUs);
    }
    // Never beyond the bounds of the target.
    m_llDelayUs = std::clamp<int64_t>(m_llDelayUs, m_llBase * kUsPerMs,
                                      (m_llBase + KV_PLAYOUT_MAX_MS) * kUsPerMs);
}

void KvPlayoutTarget::OnDecodeTime(uint32_t ms) { Push(m_decode, &m_nDecode, &m_nDecodeNext, ms); }

void KvPlayoutTarget::SetRetransmission(bool nackOn, int rttMs, bool lossSeen, uint32_t lastLossMs) {
    m_bNackOn = nackOn;
    m_nRttMs = rttMs;
    // Recency is measured from the last frame's arrival; before the first frame no loss counts as
    // recent.
    m_bLossRecent = lossSeen && m_bStarted &&
                    static_cast<int32_t>(m_unLastArrivalMs - lastLossMs) < static_cast<int32_t>(kLossRecentMs);
    UpdateGoal();
}

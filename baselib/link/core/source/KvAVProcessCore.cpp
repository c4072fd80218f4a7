#include "KvAVProcessCore.h"

#include "KvLog.h"

namespace {
// Signed distance a - b of two wrapping millisecond ticks.
int64_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
}  // namespace

void KvJitterGate::Configure(uint32_t jitterMs, bool audio) {
    m_bAudio = audio;
    m_bOff = (jitterMs == 0);
    // Integer forms of the truncated 0.2 J and 0.8 J.
    m_unLowMs = static_cast<uint32_t>(uint64_t{jitterMs} * 2 / 10);
    m_unMidMs = static_cast<uint32_t>(uint64_t{jitterMs} * 8 / 10);
    m_unFullMs = jitterMs;
    Start();
}

void KvJitterGate::Start() {
    m_bWaiting = true;
    m_unBaseMs = 0;
    m_unLastPts = 0;
    m_llLag = 0;
    m_unLowCount = 0;
    m_unLowStartMs = 0;
}

KvGateAction KvJitterGate::Resync(uint32_t pts) {
    m_bWaiting = true;
    m_llLag = 0;
    m_unLastPts = pts;
    ++m_unResyncs;
    return KvGateAction::Again;
}

KvGateAction KvJitterGate::Step(uint32_t nowMs, uint32_t arrivalMs, bool stop, uint32_t pts) {
    if (m_bOff) return stop ? KvGateAction::Stop : KvGateAction::Output;

    int64_t age = TickDiff(nowMs, arrivalMs);
    if (age < 0) age = 0;
    if (m_bWaiting) {
        if (age < m_unMidMs) return KvGateAction::Sleep;
        m_unBaseMs = nowMs;
    }
    m_bWaiting = false;
    if (stop) return KvGateAction::Stop;

    if (pts < m_unLastPts) {
        if (m_bAudio)
            KVLOG_INFO("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts));
        else
            KVLOG_INFO("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts));
        return Resync(pts);
    }
    const int64_t d = m_unLastPts != 0 ? int64_t{pts} - m_unLastPts : 0;
    const int64_t sinceBase = TickDiff(nowMs, m_unBaseMs);
    // A video time stamp so far ahead that the pack could only come due after
    // the 2 s jump limit resyncs now: waiting for the limit would give the same
    // resync two seconds later, with the output stalled and the queue
    // overflowing meanwhile (one damaged or stray time stamp is enough).
    const bool neverDue = !m_bAudio && d - m_llLag > int64_t{kJumpMs};
    if (sinceBase > kJumpMs || neverDue || (m_bAudio && d > kAudioJumpMs)) {
        if (m_bAudio)
            KVLOG_INFO("PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, Duration:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts), static_cast<int>(d));
        else
            KVLOG_INFO("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts));
        return Resync(pts);
    }
    if (sinceBase < d - m_llLag) return KvGateAction::Sleep;  // not due yet

    m_llLag += sinceBase - d;
    m_unLastPts = pts;
    m_unBaseMs = nowMs;
    if (age >= m_unFullMs) m_llLag += kAheadMs;  // over-full: run ahead

    if (age >= m_unLowMs) {
        m_unLowCount = 0;
    } else {
        if (m_unLowCount == 0) m_unLowStartMs = nowMs;
        ++m_unLowCount;
        if (m_unLowCount > kLowRunPacks && TickDiff(nowMs, m_unLowStartMs) > kLowRunMs) {
            if (m_bAudio)
                KVLOG_INFO("Resync audio packet output:%d! jitt buff is empty.", 0);
            else
                KVLOG_INFO("Resync video packet output:%d! jitt buff is empty.", 0);
            return Resync(pts);
        }
    }
    return KvGateAction::Output;
}

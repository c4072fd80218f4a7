#include "KvAVProcessCore.h"

#include "KvLog.h"

namespace {
// Signed distance a - b of two wrapping millisecond ticks.
int64_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
}  // namespace

void KvJitterGate::Configure(uint32_t jitterMs, bool audio) {
    m_bAudio = audio;
    m_bAuto = (jitterMs == KV_JITTER_AUTO);
    if (m_bAuto) jitterMs = 0;
    m_bOff = (jitterMs == 0) && !m_bAuto;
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
    m_playout.Reset();
    m_bHeadFed = false;
    m_bFrameRecovered = false;
    m_unLastBehindMs = 0;
    if (m_pShared && !m_bAudio) m_pShared->videoMapValid.store(false, std::memory_order_relaxed);
}

KvGateAction KvJitterGate::Resync(uint32_t pts) {
    m_bWaiting = true;
    m_llLag = 0;
    m_unLastPts = pts;
    ++m_unResyncs;
    m_playout.Reset();
    m_bHeadFed = false;
    if (m_pShared && !m_bAudio) m_pShared->videoMapValid.store(false, std::memory_order_relaxed);
    return KvGateAction::Again;
}

KvGateAction KvJitterGate::PtsBack(uint32_t pts) {
    if (m_bAudio)
        KVLOG_INFO("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d", 0,
                   static_cast<int>(pts), static_cast<int>(m_unLastPts));
    else
        KVLOG_INFO("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d", 0,
                   static_cast<int>(pts), static_cast<int>(m_unLastPts));
    return Resync(pts);
}

KvGateAction KvJitterGate::Step(uint32_t nowMs, uint32_t arrivalMs, bool stop, uint32_t pts, bool frameEnd,
                                bool recovered) {
    if (m_bAuto) return StepAuto(nowMs, arrivalMs, stop, pts, frameEnd, recovered);
    int64_t age = TickDiff(nowMs, arrivalMs);
    if (age < 0) age = 0;
    if (m_bOff) {
        m_unLastBehindMs = static_cast<uint32_t>(age);
        return stop ? KvGateAction::Stop : KvGateAction::Output;
    }

    if (m_bWaiting) {
        if (age < m_unMidMs) return KvGateAction::Sleep;
        m_unBaseMs = nowMs;
    }
    m_bWaiting = false;
    if (stop) return KvGateAction::Stop;

    if (pts < m_unLastPts) return PtsBack(pts);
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
    m_unLastBehindMs = age > m_unFullMs ? static_cast<uint32_t>(age - m_unFullMs) : 0;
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

uint32_t KvJitterGate::AutoDueMs(uint32_t nowMs, uint32_t pts) const {
    const uint32_t own = m_playout.DueMs(pts);
    if (!m_bAudio || !m_pShared || !m_pShared->videoMapValid.load(std::memory_order_relaxed)) return own;
    const uint32_t mapTick = m_pShared->videoMapTickMs.load(std::memory_order_relaxed);
    if (TickDiff(nowMs, mapTick) > kVideoMapFreshMs) return own;
    // In step with the pictures: due when the picture of the same time stamp
    // is, less what the sound output holds before it is heard, but never
    // before the sound's own fastest transit would bring it.
    const int32_t lead = m_pShared->audioLeadMs.load(std::memory_order_relaxed);
    const uint32_t withVideo = pts + m_pShared->videoMapMs.load(std::memory_order_relaxed) - static_cast<uint32_t>(lead);
    const uint32_t earliest = m_playout.BaseDueMs(pts);
    return TickDiff(withVideo, earliest) > 0 ? withVideo : earliest;
}

KvGateAction KvJitterGate::StepAuto(uint32_t nowMs, uint32_t arrivalMs, bool stop, uint32_t pts, bool frameEnd,
                                    bool recovered) {
    if (stop) return KvGateAction::Stop;
    if (m_playout.Started() && static_cast<int32_t>(pts - m_unLastPts) < 0) return PtsBack(pts);
    // The arrival goes into the estimate once, at the first look, before its
    // due time is taken: a frame that came in late raises the delay at once.
    m_bFrameRecovered = m_bFrameRecovered || recovered;
    if (!m_bHeadFed && (frameEnd || !m_playout.Started())) {
        m_playout.OnFrame(arrivalMs, pts, m_bFrameRecovered);
        m_bHeadFed = true;
        if (frameEnd) m_bFrameRecovered = false;
    }
    const uint32_t due = AutoDueMs(nowMs, pts);
    const int64_t early = TickDiff(due, nowMs);
    // Due more than 2 s from now: the time stamps jumped ahead. A pack that is
    // far behind instead is output at once (catching up is the consumer's
    // part), since starting over would only map it late again.
    if (early > int64_t{kJumpMs}) {
        if (m_bAudio)
            KVLOG_INFO("PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, Duration:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts),
                       static_cast<int>(static_cast<int32_t>(pts - m_unLastPts)));
        else
            KVLOG_INFO("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d", 0,
                       static_cast<int>(pts), static_cast<int>(m_unLastPts));
        return Resync(pts);
    }
    if (early > 0) return KvGateAction::Sleep;

    m_bHeadFed = false;
    m_unLastPts = pts;
    m_unLastBehindMs = static_cast<uint32_t>(-early);
    if (!m_bAudio && m_pShared) {
        m_pShared->videoMapMs.store(m_playout.DueMs(0), std::memory_order_relaxed);
        m_pShared->videoMapTickMs.store(nowMs, std::memory_order_relaxed);
        m_pShared->videoMapValid.store(true, std::memory_order_relaxed);
    }
    if (m_bAudio && m_unLastBehindMs > kAudioLateMs) return KvGateAction::Drop;
    return KvGateAction::Output;
}

/*
 * Gives each queued picture a session and stream stamp, then decides at take time whether it may
 * be shown. KvPictureStreams starts a new stream whenever the low 32 bits of the millisecond
 * timestamp step back, and after a session change keeps the old stamp until timestamps move more
 * than kAdoptAfterMs past the last one seen before the change. KvPictureGate refuses other
 * sessions and pictures earlier than the last shown one of the same stream.
 */
#include "PictureSession.h"

namespace {
// How far `later` lies after `earlier`, in the signed 32-bit sense: negative
// when it goes back.
int32_t StepMs(uint32_t earlier, uint32_t later) { return static_cast<int32_t>(later - earlier); }
}  // namespace

void KvPictureStreams::Start(uint32_t session) {
    m_bStarted = true;
    m_stamp.session = session;
    // Every start gets a new stream number, even for the same session, so the gate's Older check
    // never compares timestamps across a restart.
    ++m_stamp.stream;
    m_bBoundarySeen = false;
}

KvPictureStamp KvPictureStreams::Stamp(uint64_t timestampMs, uint32_t currentSession) {
    const auto ms = static_cast<uint32_t>(timestampMs);
    if (!m_bStarted || StepMs(m_unLastMs, ms) < 0) {
        Start(currentSession);
    } else if (m_stamp.session != currentSession) {
        if (!m_bBoundarySeen) {
            m_bBoundarySeen = true;
            m_unBoundaryMs = m_unLastMs;
        }
        // With 10000 as the last timestamp before the change, a picture at 10000 + kAdoptAfterMs
        // keeps the old stamp and one a millisecond later starts a new stream.
        if (StepMs(m_unBoundaryMs, ms) > static_cast<int32_t>(kAdoptAfterMs)) Start(currentSession);
    }
    m_unLastMs = ms;
    return m_stamp;
}

KvPictureVerdict KvPictureGate::Judge(uint32_t currentSession, const KvPictureStamp& stamp,
                                      uint64_t timestampMs) const {
    if (stamp.session != currentSession) return KvPictureVerdict::OldSession;
    if (m_bShown && stamp.session == m_last.session && stamp.stream == m_last.stream &&
        StepMs(m_unLastMs, static_cast<uint32_t>(timestampMs)) < 0)
        return KvPictureVerdict::Older;
    return KvPictureVerdict::Show;
}

void KvPictureGate::Shown(const KvPictureStamp& stamp, uint64_t timestampMs) {
    m_bShown = true;
    m_last = stamp;
    m_unLastMs = static_cast<uint32_t>(timestampMs);
}

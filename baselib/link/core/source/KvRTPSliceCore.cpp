#include "KvRTPSliceCore.h"

#include <cstring>
#include <new>

#include "KvLog.h"

bool KvPieceJoiner::Create(uint32_t capacity) {
    if (!m_pBuf || m_unCapacity != capacity) {
        m_pBuf.reset(new (std::nothrow) uint8_t[capacity]);
        m_unCapacity = m_pBuf ? capacity : 0;
    }
    Reset();
    return m_pBuf != nullptr;
}

void KvPieceJoiner::Close() {
    m_pBuf.reset();
    m_unCapacity = 0;
    Reset();
}

void KvPieceJoiner::Reset() {
    m_bWaitingFirst = true;
    m_unLastFrame = m_unLastIndex = m_unLastCount = 0;
    m_unAssembled = 0;
    m_bLost = m_bGap = m_bComplete = m_bStartNew = false;
    m_unPts = 0;
}

void KvPieceJoiner::LogLost(const KvPiece& p) const {
    KVLOG_DEBUG("packet lost, last packet:%d %d %d, curr packet:%d %d %d", static_cast<int>(m_unLastFrame),
                static_cast<int>(m_unLastCount), static_cast<int>(m_unLastIndex), static_cast<int>(p.frame),
                static_cast<int>(p.count), static_cast<int>(p.index));
}

void KvPieceJoiner::Copy(const KvPiece& p) {
    // The first piece of a unit lands at the start of the buffer.
    m_unAssembled = 0;
    const uint32_t s = static_cast<uint32_t>(p.bytes.size());
    if (s <= m_unCapacity) {
        if (s) std::memcpy(m_pBuf.get(), p.bytes.data(), s);
        m_unAssembled = s;
    } else {
        m_bLost = true;  // the unit goes on without its first piece
    }
    m_unPts = p.pts;
}

void KvPieceJoiner::Emit(KvPieceSink& sink) {
    // A unit made of nothing (only a repeated last piece arrived after the
    // unit was handed on) is not worth handing on.
    if (m_unAssembled > 0) {
        ++m_ullDelivered;
        if (m_bLost) ++m_ullShort;
        sink.OnJoined(std::span<const uint8_t>(m_pBuf.get(), m_unAssembled), m_unPts, !m_bLost, m_bGap);
    }
    m_unAssembled = 0;
    m_bComplete = false;
    m_bLost = false;
    m_bGap = false;
}

void KvPieceJoiner::Start(const KvPiece& p, KvPieceSink& sink) {
    if (p.index + 1 != p.count) {
        Copy(p);
        return;
    }
    // A unit of one piece: the same as Copy then Emit, without the copy.
    const uint32_t s = static_cast<uint32_t>(p.bytes.size());
    m_unPts = p.pts;
    if (s > 0 && s <= m_unCapacity) {
        ++m_ullDelivered;
        if (m_bLost) ++m_ullShort;
        sink.OnJoined(p.bytes, m_unPts, !m_bLost, m_bGap);
    }
    m_unAssembled = 0;
    m_bComplete = false;
    m_bLost = false;
    m_bGap = false;
}

void KvPieceJoiner::Put(const KvPiece& p, KvPieceSink& sink) {
    if (!m_pBuf) return;
    const uint32_t f = p.frame;
    const uint32_t n = p.count;
    const uint32_t i = p.index;
    const uint32_t s = static_cast<uint32_t>(p.bytes.size());

    if (m_bWaitingFirst) {
        m_unAssembled = 0;
        if (i != 0) return;  // a unit can only start at its first piece
        m_unLastFrame = f;
        m_unLastCount = n;
        m_unLastIndex = i;
        m_bWaitingFirst = false;
        // A one-piece unit is complete at once.
        Start(p, sink);
        return;
    }

    if (f == m_unLastFrame) {
        // A piece of the unit in hand must come after the last one taken,
        // agree on the piece count and fit. Anything else (a repeat, a
        // replayed or forged piece) is refused and leaves the state exactly
        // as it was: it neither becomes the last piece seen nor ends the unit,
        // so it can neither make the real pieces after it look out of place
        // nor make a unit of its own that would pass for whole.
        if (m_unLastIndex >= i || i >= n || n != m_unLastCount ||
            uint64_t{m_unAssembled} + s > m_unCapacity) {
            ++m_ullInvalid;
            KVLOG_ERROR("packet invalid, last packet:%d %d %d, curr packet:%d %d %d",
                        static_cast<int>(m_unLastFrame), static_cast<int>(m_unLastCount),
                        static_cast<int>(m_unLastIndex), static_cast<int>(f), static_cast<int>(n),
                        static_cast<int>(i));
            return;
        }
        if (i != m_unLastIndex + 1) {
            LogLost(p);
            m_bLost = true;
        }
        if (s) std::memcpy(m_pBuf.get() + m_unAssembled, p.bytes.data(), s);
        m_unAssembled += s;
        m_unPts = p.pts;
        m_unLastIndex = i;
        if (i + 1 == n) m_bComplete = true;
        if (m_bComplete) Emit(sink);
        return;
    } else {
        if (m_unAssembled > 0) {
            // The unit in hand ends here, whole or with its tail missing.
            if (m_unLastIndex + 1 != m_unLastCount) {
                LogLost(p);
                m_bLost = true;
            }
            m_bComplete = true;
        }
        if (m_bComplete) Emit(sink);
        if (i != 0) {
            LogLost(p);
            m_bLost = true;
        }
        if (f != m_unLastFrame + 1) {
            LogLost(p);
            m_bGap = true;
        }
        m_bStartNew = true;
    }

    m_unLastFrame = f;
    m_unLastCount = n;
    m_unLastIndex = i;

    if (m_bStartNew) {
        m_bStartNew = false;
        Start(p, sink);
    }
}

uint8_t KvSlice_NextRedundancy(bool adaptive, uint32_t peerLoss, uint8_t current, uint8_t configured,
                               uint8_t offset) {
    uint32_t base;
    if (adaptive) {
        if (peerLoss <= 15)
            base = 30;
        else if (peerLoss <= 25)
            base = 40;
        else if (peerLoss <= 99)
            base = 50;
        else
            base = current;
    } else {
        base = configured;
    }
    uint8_t target = static_cast<uint8_t>(base + offset);
    if (target > 100) target = 100;
    if (target != current && current > 10 && target + 10 < current) target = static_cast<uint8_t>(current - 10);
    return target;
}

KvReportTime KvReportTime_FromTicks(uint32_t ticksMs) {
    return KvReportTime{ticksMs / 1000, (ticksMs % 1000) * 1000};
}

bool KvSlice_ComputeRttUs(KvReportTime now, KvReportTime peerSend, KvReportTime peerRecv,
                          KvReportTime ourSend, int64_t* rttUs) {
    if (peerRecv.IsZero() || peerSend.IsZero() || ourSend.IsZero()) return false;
    const int64_t sinceOurSend = now.Us() - ourSend.Us();
    if (sinceOurSend < 0) return false;
    const int64_t heldByPeer = peerSend.Us() - peerRecv.Us();
    if (heldByPeer < 0) return false;
    const int64_t rtt = sinceOurSend - heldByPeer;
    if (rtt < 0) return false;
    *rttUs = rtt;
    return true;
}

#include "KvQos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "KvClock.h"
#include "KvLog.h"

namespace {

constexpr int kQueueFullMin = 1501;  // a jump of this many..
constexpr int kQueueFullMax = 1699;  // ..up to this many numbers flushes the window
// A packet more than KV_QOS_STRAY_LEAD numbers ahead of the newest confirmed
// one is held until its run is confirmed (see HoldOrConfirm). Reordering on a
// network stays below it; a longer run of losses costs at most the lost wait.
constexpr uint16_t kStrayLead = KV_QOS_STRAY_LEAD;
// A held packet continues a run when it follows the run's last by 1..4
// numbers (a little reordering or loss at a stream's start).
constexpr unsigned kCandidateFollowMax = 4;
constexpr int kRttMinMs = 10;
constexpr int kRttMaxMs = 200;
constexpr uint32_t kRttSampleMinMs = 11;
constexpr uint32_t kRttSampleMaxMs = 199;
constexpr uint32_t kIntervalMaxMs = 200;
constexpr uint32_t kIntervalCountMax = 6000;
constexpr int kRetransOffset = 100;  // payload type mark of a retransmitted copy

inline int NextPos(int pos) { return pos + 1 == KV_QOS_SLOTS ? 0 : pos + 1; }

// seq lies in first..last, in sequence arithmetic (a range may cross the wrap).
inline bool SeqInRange(uint16_t seq, uint16_t first, uint16_t last) {
    return static_cast<uint16_t>(seq - first) <= static_cast<uint16_t>(last - first);
}

// Payload type in the packet's own RTP header, where a retransmitted copy
// still carries its type + 100.
inline int HeaderPayloadType(PacketBuffer* p) {
    if (p->headerLen >= 2) return p->Header()[1] & 0x7f;
    return p->payloadType;
}

// SSRC in the packet's own RTP header (0 when the header is not kept).
inline uint32_t HeaderSsrc(PacketBuffer* p) {
    if (p->headerLen < 12) return 0;
    const uint8_t* h = p->Header();
    return (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | h[11];
}

}  // namespace

CKvQos::CKvQos(kv::Clock* clock) : m_pClock(clock) {
    m_pQosT.reset(new (std::nothrow) KvQosWindow);
    if (!m_pQosT) KVLOG_ERROR("calloc return null when create m_pQosT!");
    std::strcpy(m_acName, "DefaultName");
}

CKvQos::~CKvQos() {
    DropRun();
    if (m_pQosT) {
        for (auto& s : m_pQosT->slots) {
            if (s.packet) s.packet->Release();
            s.packet = nullptr;
        }
    }
}

int CKvQos::QosGapCheck(PacketBuffer*) { return 1; }
int CKvQos::QosCannotRecover(PacketBuffer*) { return 0; }
void CKvQos::QosRequestRetrans(uint16_t, uint16_t) {}
int CKvQos::QosRemoteRtt() { return 0; }
int CKvQos::QosNackAllowed() { return 0; }

uint32_t CKvQos::NowMs() { return (m_pClock ? *m_pClock : kv::CurrentClock()).NowMs(); }

int CKvQos::MDStartQos(const char* name) {
    if (!m_pQosT) {
        KVLOG_ERROR("FATAL ERROR:m_pQosT is NULL at StartQos!");
        return -1;
    }
    KvQosWindow* w = m_pQosT.get();
    // A stage started again without a close would otherwise lose what it holds.
    DropRun();
    m_bLiveSeen = false;
    m_unLastLiveMs = 0;
    m_bNewestUnconfirmed = false;
    m_usConfirmedSeq = 0;
    m_unStreamSsrc = 0;
    m_ullStrays.store(0, std::memory_order_relaxed);
    for (auto& s : w->slots) {
        if (s.packet) s.packet->Release();
        s = KvQosSlot{};
    }
    w->started = 0;
    w->lostWaitUs = KV_QOS_MAX_LOST_WAIT_MS * 1000;
    w->lastArrivalMs = 0;
    w->intervalSum = 0;
    w->intervalCount = 0;
    w->packetIntervalMs = KV_QOS_START_INTERVAL_MS;
    w->startPos = w->endPos = 0;
    w->startSeq = w->endSeq = w->lastSeq = 0;

    m_usPrevOutSeq = m_usCurOutSeq = m_usPeriodStartSeq = 0;
    m_usExpectedInPeriod = m_usLostInPeriod = 0;
    m_unBytesInPeriod = 0;
    m_fBitRate.store(0.0f, std::memory_order_relaxed);
    m_fLossRatio.store(0.0f, std::memory_order_relaxed);
    m_unPeriodStartMs = 0;
    m_usLateCountLast = m_usLateCountCur = 0;
    m_ullHandedOn.store(0, std::memory_order_relaxed);
    m_ullLost.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(m_snapLock);
        m_snapLoss = Snapshot{};
        m_snapRate = Snapshot{};
    }
    m_fRttFactor = 0.6f;
    m_nRequestInProgress = 0;
    m_usRequestFirst = m_usRequestLast = 0;
    m_unPlusTimeMs = 0;
    m_unRequestSuccesses.store(0, std::memory_order_relaxed);
    m_unRequested.store(0, std::memory_order_relaxed);
    m_nWaitMessagePending = 0;
    m_unRequestTimeMs = 0;
    m_nMeasuredRtt.store(0, std::memory_order_relaxed);
    m_nRttSamples.store(0, std::memory_order_relaxed);
    m_nLargestRtt.store(0, std::memory_order_relaxed);
    m_nRttSampled = 0;
    m_nAsks = 0;
    m_unGapDeadlineMs = 0;
    m_reaskBucket.Reset();
    m_ullReasks.store(0, std::memory_order_relaxed);
    m_ullReaskedPackets.store(0, std::memory_order_relaxed);
    m_ullReasksThrottled.store(0, std::memory_order_relaxed);
    m_ullGivenUp.store(0, std::memory_order_relaxed);
    m_ullLeftToFec.store(0, std::memory_order_relaxed);
    ClearAhead();
    m_ullAskedAhead.store(0, std::memory_order_relaxed);
    m_ullAskedAheadPackets.store(0, std::memory_order_relaxed);

    if (name && name[0]) {
        std::strncpy(m_acName, name, sizeof(m_acName) - 1);
        m_acName[sizeof(m_acName) - 1] = '\0';
    } else {
        std::strcpy(m_acName, "DefaultName");
    }
    return 0;
}

int CKvQos::MDCloseQos() {
    if (!m_pQosT) {
        KVLOG_ERROR("FATAL ERROR:Invalid m_pQosT=NULL at MDCloseQos!");
        return -1;
    }
    DropRun();
    for (auto& s : m_pQosT->slots) {
        if (s.packet) s.packet->Release();
        s = KvQosSlot{};
    }
    m_pQosT->started = 0;
    EndRequest();
    ClearAhead();
    return 0;
}

void CKvQos::MeasureInterval(uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    const uint32_t a = w->lastArrivalMs;
    if (a != 0 && now - a < kIntervalMaxMs) {
        const uint32_t d = now - a;
        if (w->intervalCount < kIntervalCountMax) {
            w->intervalSum += d;
            w->intervalCount += 1;
            const double avg = static_cast<double>(w->intervalSum / w->intervalCount);
            uint32_t interval = static_cast<uint32_t>(std::lround(0.2 * d + 0.8 * avg));
            w->packetIntervalMs = interval == 0 ? 1 : interval;
        } else {
            w->intervalSum = 0;
            w->intervalCount = 0;
        }
    }
    w->lastArrivalMs = now;
}

void CKvQos::StoreAt(int pos, PacketBuffer* packet, uint32_t now) {
    KvQosSlot& s = m_pQosT->slots[pos];
    s.packet = packet;
    s.len = packet->payloadLen;
    s.seq = packet->seq;
    s.arrivalMs = now;
}

void CKvQos::EndRequest() {
    m_nRequestInProgress = 0;
    m_nAsks = 0;
}

int CKvQos::MDPutPacketToQos(PacketBuffer* packet) {
    if (!m_pQosT) {
        KVLOG_ERROR("FATAL ERROR:m_pQosT is NULL at MDPutPacketToQos!");
        return KV_QOS_PUT_NO_WINDOW;
    }
    if (!packet) return KV_QOS_PUT_NO_WINDOW;
    KvQosWindow* w = m_pQosT.get();
    const uint32_t now = NowMs();
    const uint16_t seq = packet->seq;
    m_bLastPutHeld = false;

    if (w->started) {
        MeasureInterval(now);
        const int freeSlots = (w->startPos - w->endPos + KV_QOS_SLOTS - 1) % KV_QOS_SLOTS;

        // A datagram of another stream (another SSRC) waits like a far one:
        // only a second one that follows it starts that stream.
        if (!m_bStoringCandidate && HeaderSsrc(packet) != m_unStreamSsrc) return HoldOrConfirm(packet, now);

        // Ahead of the newest. A newest packet that was a jump (not the one
        // right after the packet before it) is unconfirmed until a packet
        // follows it closely; meanwhile the lead of a further packet is
        // measured from the newest confirmed one, so that a run of forged
        // packets, each a little ahead of the one before, cannot drag the
        // window along: the first waits in the window, the rest are strays.
        const uint16_t ahead = static_cast<uint16_t>(seq - w->endSeq);
        if (ahead <= freeSlots) {
            // Distance from the newest number seen: the newest kept packet, or
            // when the window is empty, the one last handed on (endSeq is
            // then the number after it).
            const uint16_t newest =
                w->slots[w->endPos].packet ? w->endSeq : static_cast<uint16_t>(w->endSeq - 1);
            const uint16_t step = static_cast<uint16_t>(seq - newest);
            // Only the very next number confirms: a run stepping ahead by
            // more than one at a time never does.
            const bool confirms = step == 1;
            uint16_t lead = ahead;
            if (m_bNewestUnconfirmed && !confirms) lead = static_cast<uint16_t>(seq - m_usConfirmedSeq);
            if (lead > kStrayLead && !m_bStoringCandidate) return HoldOrConfirm(packet, now);
            const int pos = (w->endPos + ahead) % KV_QOS_SLOTS;
            if (w->slots[pos].packet) {
                KVLOG_DEBUG(
                    "Qos: ErrorC: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    w->lastSeq, w->startSeq, w->endSeq, seq, w->startPos, w->endPos,
                    static_cast<int>(w->slots[pos].seq), static_cast<int>(w->slots[pos].len));
                return KV_QOS_PUT_DUPLICATE;
            }
            StoreAt(pos, packet, now);
            w->endPos = static_cast<uint16_t>(pos);
            w->endSeq = seq;
            if (confirms || m_bStoringCandidate) {
                // A run that was let in was confirmed as the stream.
                m_bNewestUnconfirmed = false;
                m_usConfirmedSeq = seq;
            } else {
                m_bNewestUnconfirmed = true;
            }
            // A jump opens a gap below it; the gap counts (for asking ahead)
            // once the next number confirms the jump.
            if (confirms && m_bJumpGap && !m_bStoringCandidate) {
                m_newGap = m_jumpGap;
                m_bNewGap = true;
            }
            m_bJumpGap = false;
            if (!confirms && !m_bStoringCandidate && step > 1) {
                m_jumpGap = AheadAsk{static_cast<uint16_t>(newest + 1), static_cast<uint16_t>(seq - 1), 0, now};
                m_bJumpGap = true;
            }
            NoteLive(now);
            return KV_QOS_PUT_OK;
        }

        // Inside the window.
        const uint16_t inside = static_cast<uint16_t>(seq - w->startSeq);
        if (inside <= static_cast<uint16_t>(w->endSeq - w->startSeq)) {
            const int pos = (w->startPos + inside) % KV_QOS_SLOTS;
            if (w->slots[pos].packet) {
                KVLOG_DEBUG(
                    "Qos: ErrorB: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    w->lastSeq, w->startSeq, w->endSeq, seq, w->startPos, w->endPos,
                    static_cast<int>(w->slots[pos].seq), static_cast<int>(w->slots[pos].len));
                return KV_QOS_PUT_DUPLICATE;
            }
            StoreAt(pos, packet, now);
            ++m_usLateCountCur;
            NoteLive(now);
            return KV_QOS_PUT_OK;
        }

        // Between the number last handed on and the window start. The slots in
        // front of startPos are also those that packets far ahead of the newest
        // may take; a late packet may only use one that lies outside the
        // window's reach, else it would be taken for the window's start.
        if (seq != w->lastSeq &&
            static_cast<uint16_t>(seq - w->lastSeq) <= static_cast<uint16_t>(w->startSeq - w->lastSeq)) {
            const int back = static_cast<uint16_t>(w->startSeq - seq);
            const int pos = ((w->startPos - back) % KV_QOS_SLOTS + KV_QOS_SLOTS) % KV_QOS_SLOTS;
            if (back > freeSlots || w->slots[pos].packet) {
                KVLOG_DEBUG(
                    "Qos: ErrorA: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    w->lastSeq, w->startSeq, w->endSeq, seq, w->startPos, w->endPos,
                    static_cast<int>(w->slots[pos].seq), static_cast<int>(w->slots[pos].len));
                return KV_QOS_PUT_DUPLICATE;
            }
            StoreAt(pos, packet, now);
            w->startPos = static_cast<uint16_t>(pos);
            w->startSeq = seq;
            ++m_usLateCountCur;
            NoteLive(now);
            return KV_QOS_PUT_OK;
        }

        const int headerPt = HeaderPayloadType(packet);
        // Too old.
        if (headerPt < kRetransOffset &&
            (seq == w->lastSeq || static_cast<uint16_t>(w->lastSeq - seq) <= freeSlots)) {
            KVLOG_DEBUG("Qos: ErrorD: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d",
                        w->lastSeq, w->startSeq, w->endSeq, seq, w->startPos, w->endPos);
            ++m_usLateCountCur;
            return KV_QOS_PUT_TOO_OLD;
        }
        // A retransmitted copy never restarts the window.
        if (headerPt > kRetransOffset) {
            KVLOG_WARN("Qos:%s recv old nack retrans packet!! lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d",
                       m_acName, w->lastSeq, w->startSeq, w->endSeq, seq);
            return KV_QOS_PUT_TOO_OLD;
        }

        if (!m_bStoringCandidate) return HoldOrConfirm(packet, now);
        RestartWindow(seq);
    }

    StartWindow(packet, now);
    return KV_QOS_PUT_OK;
}

// A packet far ahead of the newest confirmed one, beyond the window's reach,
// or of another SSRC, is not enough on its own to move the window: one stray,
// damaged or forged datagram would make the stage give up everything between
// (handed on across the gap, or the window thrown away) and refuse the real
// stream as too old. Such packets are held as a run, each following the one
// before by 1..4 numbers, with the same SSRC. The run becomes the stream (fed
// into the window in order, restarting it when it lies beyond reach or is of
// another SSRC) once it has two packets and the stream in the window has been
// quiet for the lost wait, as after a long loss or when the sender starts a
// new stream; or when it fills up. A packet of the stream in the window gives
// the run up; so does a packet that does not follow it (it starts a new run).
int CKvQos::HoldOrConfirm(PacketBuffer* packet, uint32_t now) {
    const uint16_t seq = packet->seq;
    const uint32_t ssrc = HeaderSsrc(packet);
    const bool follows = m_nRun > 0 && ssrc == m_unRunSsrc &&
                         static_cast<uint16_t>(seq - m_usRunLastSeq) - 1u < kCandidateFollowMax;
    if (!follows) DropRun();
    m_apRun[m_nRun++] = packet;
    m_usRunLastSeq = seq;
    m_unRunSsrc = ssrc;
    m_ullStrays.fetch_add(1, std::memory_order_relaxed);
    // A stage that does not wait for gaps (depth 0: audio, requests) still
    // wants the stream quiet for the longest lost wait before another takes
    // its place; otherwise two forged datagrams in a row would do.
    const uint32_t wait = m_nReorderDepth > 0 ? m_pQosT->lostWaitUs / 1000 : KV_QOS_MAX_LOST_WAIT_MS;
    const bool quiet = !m_bLiveSeen || now - m_unLastLiveMs >= wait;
    if (m_nRun >= 2 && (quiet || m_nRun == KV_QOS_RUN_MAX)) {
        ConfirmRun(now);
        m_bLastPutHeld = false;
    } else {
        m_bLastPutHeld = true;
    }
    return KV_QOS_PUT_OK;
}

void CKvQos::ConfirmRun(uint32_t now) {
    PacketBuffer* run[KV_QOS_RUN_MAX];
    const int n = m_nRun;
    for (int i = 0; i < n; ++i) run[i] = m_apRun[i];
    m_nRun = 0;
    m_ullStrays.fetch_sub(static_cast<uint64_t>(n), std::memory_order_relaxed);  // the stream after all
    // A confirmed stream of another SSRC replaces the one in the window.
    if (m_pQosT->started && m_unRunSsrc != m_unStreamSsrc) RestartWindow(run[0]->seq);
    // The first held packet goes in as any packet would, let past the lead
    // and SSRC tests and restarting the window when it lies beyond reach;
    // the rest follow it as ordinary packets.
    m_bStoringCandidate = true;
    if (MDPutPacketToQos(run[0]) != KV_QOS_PUT_OK) run[0]->Release();
    m_bStoringCandidate = false;
    for (int i = 1; i < n; ++i)
        if (MDPutPacketToQos(run[i]) != KV_QOS_PUT_OK) run[i]->Release();
    m_bLiveSeen = true;
    m_unLastLiveMs = now;
}

void CKvQos::NoteLive(uint32_t now) {
    if (m_bStoringCandidate) return;
    m_bLiveSeen = true;
    m_unLastLiveMs = now;
    DropRun();
}

// Gives up the window for a packet beyond its reach: flushed in order when
// the packet is just past the window's length, thrown away otherwise.
void CKvQos::RestartWindow(uint16_t seq) {
    KvQosWindow* w = m_pQosT.get();
    const int distance = static_cast<uint16_t>(seq - w->startSeq);
    if (distance >= kQueueFullMin && distance <= kQueueFullMax) {
        KVLOG_WARN("Qos:%s queue is full: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d  NACK RTT:%d",
                   m_acName, w->lastSeq, w->startSeq, w->endSeq, seq, m_nLargestRtt.load());
        m_nRttSamples.store(0, std::memory_order_relaxed);
        m_nLargestRtt.store(0, std::memory_order_relaxed);
        ResetWindow(/*handOn=*/true);
    } else {
        KVLOG_INFO(
            "Qos:%s found new stream start: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, "
            "endPos = %d",
            m_acName, w->lastSeq, w->startSeq, w->endSeq, seq, w->startPos, w->endPos);
        ResetWindow(/*handOn=*/false);
    }
}

void CKvQos::StartWindow(PacketBuffer* packet, uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    w->started = 1;
    StoreAt(0, packet, now);
    w->startPos = w->endPos = 0;
    w->startSeq = w->endSeq = packet->seq;
    w->lastSeq = static_cast<uint16_t>(packet->seq - 1);
    m_unStreamSsrc = HeaderSsrc(packet);
    m_usConfirmedSeq = packet->seq;
    m_bNewestUnconfirmed = false;
    m_bLiveSeen = true;
    m_unLastLiveMs = now;
}

void CKvQos::DropRun() {
    for (int i = 0; i < m_nRun; ++i) m_apRun[i]->Release();
    m_nRun = 0;
}

void CKvQos::ResetWindow(bool handOn) {
    KvQosWindow* w = m_pQosT.get();
    int pos = w->startPos;
    for (int i = 0; i < KV_QOS_SLOTS; ++i, pos = NextPos(pos)) {
        KvQosSlot& s = w->slots[pos];
        if (!s.packet) continue;
        if (handOn) {
            const uint16_t seq = static_cast<uint16_t>(s.seq);
            KvQosSlot out = s;
            s = KvQosSlot{};
            w->lastSeq = seq;
            w->startSeq = static_cast<uint16_t>(seq + 1);
            MDQosPacketOut(&out);
        } else {
            s.packet->Release();
            s = KvQosSlot{};
        }
    }
    w->started = 0;
    EndRequest();
    ClearAhead();
    m_nRttSampled = 0;
    m_nWaitMessagePending = 0;
    m_unPlusTimeMs = 0;
    m_usRequestFirst = m_usRequestLast = 0;
}

void CKvQos::MDQosPacketOut(KvQosSlot* slot) {
    if (!m_pQosT) {
        KVLOG_ERROR("FATAL ERROR:Invalid m_pQosT=%p  pData:%p at MDQosPacketOut!", static_cast<void*>(m_pQosT.get()),
                    static_cast<void*>(slot));
        return;
    }
    if (!slot || !slot->packet) {
        KVLOG_ERROR("NULL Point, seq = %d\n", slot ? static_cast<int>(slot->seq) : -1);
        return;
    }
    PacketBuffer* p = slot->packet;
    slot->packet = nullptr;
    slot->len = 0;
    if (p->payloadLen == 0) {
        KVLOG_ERROR("packet len invalid, seq = %d\n", p->seq);
        p->Release();
        return;
    }
    const uint32_t now = NowMs();
    const uint16_t s = p->seq;
    const uint16_t prev = m_usPrevOutSeq;
    const int16_t step = static_cast<int16_t>(s - prev);
    if (step >= 2 && prev != 0) {
        m_usLostInPeriod = static_cast<uint16_t>(m_usLostInPeriod + step - 1);
        m_ullLost.fetch_add(static_cast<uint64_t>(step - 1), std::memory_order_relaxed);
    }
    if (m_usPeriodStartSeq == 0 || step < 0) {
        m_usPeriodStartSeq = s;
        m_unPeriodStartMs = 0;
    }
    m_ullHandedOn.fetch_add(1, std::memory_order_relaxed);
    m_usPrevOutSeq = s;
    m_usCurOutSeq = s;
    m_unBytesInPeriod += p->payloadLen + 48;
    if (m_unPeriodStartMs == 0) m_unPeriodStartMs = now;
    const uint32_t elapsed = now - m_unPeriodStartMs;
    if (elapsed > m_usStatPeriodMs) {
        m_usExpectedInPeriod = static_cast<uint16_t>(s - m_usPeriodStartSeq);
        float loss = 1.0f;
        if (m_usExpectedInPeriod != 0)
            loss = std::min(1.0f, static_cast<float>(m_usLostInPeriod) / static_cast<float>(m_usExpectedInPeriod));
        m_fLossRatio.store(loss, std::memory_order_relaxed);
        m_fBitRate.store(static_cast<float>(static_cast<double>(m_unBytesInPeriod) * 8000.0 / (static_cast<double>(elapsed) * 1024.0)),
                         std::memory_order_relaxed);
        m_usPeriodStartSeq = s;
        m_unPeriodStartMs = now;
        m_unBytesInPeriod = 0;
        m_usLostInPeriod = 0;
        m_usLateCountLast = m_usLateCountCur;
        m_usLateCountCur = 0;
    }
    // A retransmitted copy gets its first-sent type back in the header itself,
    // so that the bytes the FEC decoder protects match the packet as sent.
    if (p->headerLen >= 2) {
        uint8_t* h = p->Header();
        const int pt = h[1] & 0x7f;
        if (pt >= kRetransOffset + 1) h[1] = static_cast<uint8_t>((h[1] & 0x80) | (pt - kRetransOffset));
    }
    QosOutput(p);
    p->Release();
}

bool CKvQos::AfterRequestedRange(uint16_t seq) const { return static_cast<int16_t>(seq - m_usRequestLast) > 0; }

int CKvQos::GetRttEstimateMs() {
    int r = m_nRttSamples.load(std::memory_order_relaxed) >= 1 ? m_nMeasuredRtt.load(std::memory_order_relaxed)
                                                                : QosRemoteRtt();
    return std::clamp(r, kRttMinMs, kRttMaxMs);
}

void CKvQos::TakeRttSample(uint32_t now) {
    m_nRttSampled = 1;
    const uint32_t sample = now - m_unRequestTimeMs;
    if (sample < kRttSampleMinMs || sample > kRttSampleMaxMs) return;
    const int measured = m_nMeasuredRtt.load(std::memory_order_relaxed);
    const int value = measured == 0 ? static_cast<int>(sample)
                                    : static_cast<int>(std::lround(0.7 * measured + 0.3 * sample));
    m_nMeasuredRtt.store(value, std::memory_order_relaxed);
    m_nRttSamples.fetch_add(1, std::memory_order_relaxed);
    const int largest = m_nLargestRtt.load(std::memory_order_relaxed);
    if (static_cast<int>(sample) > largest) {
        KVLOG_DEBUG("Nack Rtt Value update from:%d to:%d ms", largest, static_cast<int>(sample));
        m_nLargestRtt.store(static_cast<int>(sample), std::memory_order_relaxed);
    }
}

CKvQos::StartResult CKvQos::TryStartRequest(uint16_t hSeq, PacketBuffer* h, uint32_t plusMs, uint32_t seenMs,
                                            uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    if (m_nRequestInProgress || m_nReorderDepth == 0 || !m_nNackEnabled.load(std::memory_order_relaxed) ||
        QosNackAllowed() != 1)
        return StartResult::Refused;
    // Sequence arithmetic: a gap across the wrap (..65535, 0..) is asked for
    // like any other; the request record names it by its two ends.
    const int n = static_cast<uint16_t>(hSeq - w->lastSeq - 1);
    if (n == 0) return StartResult::Refused;
    if (QosCannotRecover(h) != 1) return StartResult::Refused;
    if (n >= KV_QOS_MAX_REQUEST) {
        KVLOG_DEBUG("Too much packets:%d need retrans, nack not support!", n);
        return StartResult::TooMany;
    }
    const uint16_t first = static_cast<uint16_t>(w->lastSeq + 1);
    const uint16_t last = static_cast<uint16_t>(hSeq - 1);
    m_nRequestInProgress = 1;
    m_usRequestFirst = first;
    m_usRequestLast = last;
    m_nWaitMessagePending = 1;
    m_unPlusTimeMs = plusMs;
    m_nAsks = 1;
    const int ahead = FindAhead(first, last);
    if (ahead >= 0) {
        const AheadAsk a = m_aAhead[ahead];
        DropAhead(ahead);
        if (SeqInRange(first, a.first, a.last) && SeqInRange(last, a.first, a.last)) {
            // Asked for when it opened: this is that request, with its time
            // and deadline (asked again from here as any request is).
            KVLOG_DEBUG("Lost seq [%d-%d] was asked for ahead, wait for the answer!", first, last);
            m_unRequestTimeMs = a.askedMs;
            m_nRttSampled = 1;  // what came back before now gives no sample
            m_unGapDeadlineMs = a.seenMs + m_unRetransBudgetMs;
            return StartResult::Started;
        }
    }
    KVLOG_DEBUG("Lost seq [%d-%d], need retrans, start NACK!", first, last);
    QosRequestRetrans(first, last);
    m_unRequestTimeMs = now;
    m_nRttSampled = 0;
    m_unRequested.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
    m_unGapDeadlineMs = seenMs + m_unRetransBudgetMs;
    return StartResult::Started;
}

int CKvQos::FindAhead(uint16_t first, uint16_t last) const {
    for (int i = 0; i < m_nAhead; ++i) {
        const AheadAsk& a = m_aAhead[i];
        if (SeqInRange(first, a.first, a.last) || SeqInRange(a.first, first, last)) return i;
    }
    return -1;
}

void CKvQos::DropAhead(int index) { m_aAhead[index] = m_aAhead[--m_nAhead]; }

void CKvQos::ClearAhead() {
    m_nAhead = 0;
    m_bJumpGap = false;
    m_bNewGap = false;
}

void CKvQos::AskAhead(uint32_t now) {
    if (!m_bNewGap) return;
    m_bNewGap = false;
    // Only a head held by a request: otherwise the head waits at most the
    // lost wait, and the gap gets its own request (or is left to FEC, whose
    // estimate only holds at the head) when it comes there.
    if (!m_nRequestInProgress || m_nReorderDepth == 0 || !m_nNackEnabled.load(std::memory_order_relaxed) ||
        QosNackAllowed() != 1)
        return;
    const uint16_t first = m_newGap.first;
    const uint16_t last = m_newGap.last;
    // Behind the head's gap and past the range of the request in progress.
    if (static_cast<int16_t>(first - static_cast<uint16_t>(m_pQosT->lastSeq + 1)) <= 0) return;
    if (!AfterRequestedRange(first)) return;
    const int n = static_cast<uint16_t>(last - first) + 1;
    if (n >= KV_QOS_MAX_REQUEST || m_nAhead == KV_QOS_AHEAD_SLOTS || FindAhead(first, last) >= 0) return;
    KVLOG_DEBUG("Lost seq [%d-%d] behind a request in progress, ask ahead!", first, last);
    QosRequestRetrans(first, last);
    m_aAhead[m_nAhead++] = AheadAsk{first, last, now, m_newGap.seenMs};
    m_unRequested.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
    m_ullAskedAhead.fetch_add(1, std::memory_order_relaxed);
    m_ullAskedAheadPackets.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// A packet handed on inside a range asked ahead was missing when it was asked
// for: an answer. A range is done once its last number has been handed on
// (or given up).
void CKvQos::NoteAheadOutput(uint16_t seq) {
    for (int i = 0; i < m_nAhead;) {
        const AheadAsk& a = m_aAhead[i];
        if (SeqInRange(seq, a.first, a.last)) m_unRequestSuccesses.fetch_add(1, std::memory_order_relaxed);
        if (static_cast<int16_t>(seq - a.last) >= 0) {
            DropAhead(i);
            continue;
        }
        ++i;
    }
}

bool CKvQos::TakeReaskToken(uint32_t now) {
    if (m_reaskBucket.Available(now) <= 0) return false;
    m_reaskBucket.Take(1);
    return true;
}

bool CKvQos::AskAgain(uint16_t hSeq, int rttMs, uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    if (m_nAsks >= KV_QOS_MAX_ASKS || !m_nNackEnabled.load(std::memory_order_relaxed) || QosNackAllowed() != 1)
        return false;
    // An answer asked for now arrives about one round trip later; past the
    // deadline its frame has left the jitter buffer.
    if (static_cast<int32_t>(m_unGapDeadlineMs - (now + static_cast<uint32_t>(rttMs))) < 0) return false;
    const uint16_t first = static_cast<uint16_t>(w->lastSeq + 1);
    const uint16_t last = static_cast<uint16_t>(hSeq - 1);
    const int n = static_cast<uint16_t>(last - first) + 1;
    if (n >= KV_QOS_MAX_REQUEST) return false;
    if (!TakeReaskToken(now)) {
        m_ullReasksThrottled.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ++m_nAsks;
    KVLOG_DEBUG("Lost seq [%d-%d] still missing, ask again (%d of %d)!", first, last, m_nAsks, KV_QOS_MAX_ASKS);
    QosRequestRetrans(first, last);
    m_usRequestFirst = first;
    // The range keeps its end: packets after this gap that the earlier asks
    // brought back still count as answered.
    if (static_cast<int16_t>(last - m_usRequestLast) > 0) m_usRequestLast = last;
    m_unRequestTimeMs = now;
    // Which ask an answer belongs to is unknown, so it gives no RTT sample.
    m_nRttSampled = 1;
    m_ullReasks.fetch_add(1, std::memory_order_relaxed);
    m_ullReaskedPackets.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    return true;
}

// Request bookkeeping for a packet handed on while a request is in progress.
void CKvQos::NoteOutputInRequest(uint16_t seq, uint32_t now, bool gaveUp, bool timedOut, bool lastSlot) {
    if (!m_nRequestInProgress) return;
    if (!gaveUp) {
        if (!m_nRttSampled) TakeRttSample(now);
        if (AfterRequestedRange(seq)) {
            KVLOG_DEBUG("End nack process, output seq:%d, [%d-%d]!", seq, m_usRequestFirst, m_usRequestLast);
            EndRequest();
        } else {
            KVLOG_DEBUG("Recv nack request seq:%d! [%d-%d]", seq, m_usRequestFirst, m_usRequestLast);
            m_unRequestSuccesses.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    if (!AfterRequestedRange(seq)) {
        if (!m_nRttSampled) TakeRttSample(now);
        KVLOG_DEBUG("Recv nack request seq:%d! [%d-%d]", seq, m_usRequestFirst, m_usRequestLast);
        m_unRequestSuccesses.fetch_add(1, std::memory_order_relaxed);
    } else {
        if (lastSlot)
            KVLOG_WARN("End nack process, output seq:%d, [%d-%d], timeout:%d!", seq, m_usRequestFirst, m_usRequestLast,
                       timedOut ? 1 : 0);
        else
            KVLOG_WARN("End nack process, output seq:%d, [%d-%d], timeout:%d! Rtt max:%d  avg:%d", seq,
                       m_usRequestFirst, m_usRequestLast, timedOut ? 1 : 0, m_nLargestRtt.load(),
                       m_nMeasuredRtt.load());
        EndRequest();
    }
}

bool CKvQos::ProcessHead(bool lastSlot, uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    KvQosSlot& slot = w->slots[w->startPos];
    PacketBuffer* h = slot.packet;
    const uint16_t hSeq = static_cast<uint16_t>(slot.seq);

    // The newest packet counts only once it is confirmed: a forged packet
    // ahead of the stream must not make the stage give up the gap in front
    // of it at once (it waits the lost wait like any gap).
    const KvQosSlot& newest = w->slots[w->endPos];
    const uint16_t newestSeq = m_bNewestUnconfirmed ? m_usConfirmedSeq : static_cast<uint16_t>(newest.seq);
    const bool skip = !m_nNackEnabled.load(std::memory_order_relaxed) && newest.packet &&
                      static_cast<uint16_t>(w->lastSeq + m_nReorderDepth + 1) < newestSeq;
    // The only packet left, a jump that nothing has confirmed yet (no packet
    // right behind it), as a forged packet ahead of the stream is: its wait
    // runs from the last packet of the stream, so that the gap in front of it
    // is not given up while the stream's own packets are still filling it.
    uint32_t since = slot.arrivalMs;
    if (lastSlot && m_bNewestUnconfirmed && m_bLiveSeen && static_cast<int32_t>(m_unLastLiveMs - since) > 0)
        since = m_unLastLiveMs;
    const int32_t signedAge = static_cast<int32_t>(now - since);
    const uint32_t age = signedAge < 0 ? 0 : static_cast<uint32_t>(signedAge);
    const uint32_t lostWaitMs = w->lostWaitUs / 1000;
    uint32_t limit = lostWaitMs;
    if (m_nRequestInProgress && hSeq == static_cast<uint16_t>(m_usRequestLast + 1)) {
        const int r = GetRttEstimateMs();
        limit = static_cast<uint32_t>(std::lround(r * m_fRttFactor)) + m_unPlusTimeMs + static_cast<uint32_t>(r);
        if (m_nWaitMessagePending) {
            if (lastSlot)
                KVLOG_DEBUG("RTT:%d  Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!", r,
                            static_cast<long>(limit) * 1000, static_cast<int>(w->packetIntervalMs),
                            static_cast<long>(w->lostWaitUs), static_cast<int>(m_unPlusTimeMs));
            else
                KVLOG_DEBUG("RTT:%d Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!", r,
                            static_cast<long>(limit) * 1000, static_cast<int>(w->packetIntervalMs),
                            static_cast<long>(w->lostWaitUs), static_cast<int>(m_unPlusTimeMs));
            m_nWaitMessagePending = 0;
        }
    }

    // Takes H out of its slot and moves the window past it, then hands it on.
    auto handOn = [&]() {
        KvQosSlot out = slot;
        slot = KvQosSlot{};
        w->lastSeq = hSeq;
        if (lastSlot) {
            w->startSeq = w->endSeq = static_cast<uint16_t>(hSeq + 1);
        } else {
            w->startPos = static_cast<uint16_t>(NextPos(w->startPos));
            w->startSeq = static_cast<uint16_t>(hSeq + 1);
        }
        MDQosPacketOut(&out);
        if (m_nAhead > 0) NoteAheadOutput(hSeq);
    };

    if (hSeq == static_cast<uint16_t>(w->lastSeq + 1)) {
        handOn();
        NoteOutputInRequest(hSeq, now, /*gaveUp=*/false, /*timedOut=*/false, lastSlot);
        return !lastSlot;
    }

    // A gap: lastSeq + 1 .. hSeq - 1.
    if (m_nRequestInProgress && AfterRequestedRange(static_cast<uint16_t>(w->lastSeq + 1))) {
        // Every number the request named has been handed on: this gap is a
        // new one and gets a request of its own.
        KVLOG_DEBUG("End nack process, output seq:%d, [%d-%d]!", w->lastSeq, m_usRequestFirst, m_usRequestLast);
        EndRequest();
    }
    const bool covered = QosGapCheck(h) == 0;
    if (!covered && age < limit && !skip) {
        TryStartRequest(hSeq, h, 0, slot.arrivalMs, now);
        return false;
    }
    // The gap holds numbers of the request in progress.
    const bool asked = m_nRequestInProgress && !AfterRequestedRange(static_cast<uint16_t>(w->lastSeq + 1));
    if (asked) {
        // Give the retransmissions their time, then ask again for what is
        // still missing while an answer can come in time.
        const int r = GetRttEstimateMs();
        const uint32_t allowance = static_cast<uint32_t>(r) + static_cast<uint32_t>(std::lround(r * m_fRttFactor * 0.6));
        if (now - m_unRequestTimeMs < allowance) return false;
        if (!covered && !skip && AskAgain(hSeq, r, now)) return false;
    }
    if (!covered && !skip) {
        if (TryStartRequest(hSeq, h, limit, slot.arrivalMs, now) == StartResult::Started) {
            // Look at the same packet again with the request in progress.
            return !lastSlot;
        }
    }
    const uint16_t gap = static_cast<uint16_t>(hSeq - w->lastSeq - 1);
    if (asked)
        m_ullGivenUp.fetch_add(gap, std::memory_order_relaxed);
    else
        m_ullLeftToFec.fetch_add(gap, std::memory_order_relaxed);
    const bool timedOut = age >= limit;
    handOn();
    NoteOutputInRequest(hSeq, now, /*gaveUp=*/true, timedOut, lastSlot);
    return !lastSlot;
}

void CKvQos::MDQosProcess() {
    if (!m_pQosT) {
        KVLOG_ERROR("FATAL ERROR:m_pQosT is NULL at MDQosProcess!");
        return;
    }
    KvQosWindow* w = m_pQosT.get();
    const uint32_t now = NowMs();

    const int depth = m_nReorderDepth < 0 ? 0 : m_nReorderDepth;
    const uint32_t lostWaitMs = std::min<uint32_t>(2u * static_cast<uint32_t>(depth) * w->packetIntervalMs,
                                                   KV_QOS_MAX_LOST_WAIT_MS);
    w->lostWaitUs = lostWaitMs * 1000;

    const uint32_t requested = m_unRequested.load(std::memory_order_relaxed);
    if (m_nNackEnabled.load(std::memory_order_relaxed) && !m_nRequestInProgress &&
        requested > KV_QOS_SWITCH_OFF_REQUESTED) {
        const float ratio =
            static_cast<float>(m_unRequestSuccesses.load(std::memory_order_relaxed)) / static_cast<float>(requested);
        if (ratio < KV_QOS_SWITCH_OFF_RATIO) {
            KVLOG_INFO("Nack success ratio:%f is too lower, Stop Local Nack Request!", static_cast<double>(ratio));
            m_nNackEnabled.store(0, std::memory_order_relaxed);
        }
    }
    if (!w->started) return;
    ProcessWindow(now);
    AskAhead(now);
}

void CKvQos::ProcessWindow(uint32_t now) {
    KvQosWindow* w = m_pQosT.get();
    // Each pass either moves startPos on or ends the call, except one second
    // look at a packet right after a request was started for it.
    while (w->startPos != w->endPos) {
        if (!w->slots[w->startPos].packet) {
            w->startPos = static_cast<uint16_t>(NextPos(w->startPos));
            ++w->startSeq;
            continue;
        }
        if (!ProcessHead(/*lastSlot=*/false, now)) return;
    }
    if (!w->slots[w->startPos].packet) return;
    ProcessHead(/*lastSlot=*/true, now);
}

float CKvQos::GetLossRatio() {
    const uint64_t handed = m_ullHandedOn.load(std::memory_order_relaxed);
    const uint32_t now = NowMs();
    std::lock_guard<std::mutex> guard(m_snapLock);
    if (handed != m_snapLoss.count || m_snapLoss.timeMs == 0) {
        m_snapLoss.count = handed;
        m_snapLoss.timeMs = now;
    } else if (now - m_snapLoss.timeMs > KV_QOS_STALE_MS) {
        return 1.0f;
    }
    return m_fLossRatio.load(std::memory_order_relaxed);
}

float CKvQos::GetBitRate() {
    const uint64_t handed = m_ullHandedOn.load(std::memory_order_relaxed);
    const uint32_t now = NowMs();
    std::lock_guard<std::mutex> guard(m_snapLock);
    if (handed != m_snapRate.count || m_snapRate.timeMs == 0) {
        m_snapRate.count = handed;
        m_snapRate.timeMs = now;
    } else if (now - m_snapRate.timeMs > KV_QOS_STALE_MS) {
        return 0.0f;
    }
    return m_fBitRate.load(std::memory_order_relaxed);
}

void CKvQos::GetPacketCounts(uint64_t* handedOn, uint64_t* total) const {
    const uint64_t h = m_ullHandedOn.load(std::memory_order_relaxed);
    const uint64_t l = m_ullLost.load(std::memory_order_relaxed);
    if (handedOn) *handedOn = h;
    if (total) *total = (h == 0 && l == 0) ? 1 : h + l;
}

float CKvQos::GetNackSuccessRatio() const {
    const uint32_t requested = m_unRequested.load(std::memory_order_relaxed);
    if (requested == 0) return 0.0f;
    return static_cast<float>(m_unRequestSuccesses.load(std::memory_order_relaxed)) / static_cast<float>(requested);
}

#pragma once
// CKvQos: the reordering stage of a receiving channel.
//
// Packets are kept in a ring of 1600 slots indexed by RTP sequence number and
// handed on strictly in sequence order. For each gap the stage decides to
// wait for the missing packets, to ask the sender to retransmit them (a NACK
// request), or to give them up. It has no timer: it runs when the channel's
// intake calls MDPutPacketToQos and then MDQosProcess, once per datagram,
// and every wait ends when a later packet finds it expired.
//
//   ring:   ... | startPos (oldest kept, startSeq) ... endPos (newest, endSeq) | free ... |
//   lastSeq: the number last handed on; lastSeq + 1 .. startSeq - 1 is a gap.
//
// The collaborators are the virtual operations below: the channel hands
// in-order packets to its FEC decoder, asks it whether a gap matters and
// whether it can fill it, and sends requests through its request object.
// Time comes from the injected clock.
//
// Threads: put, process, packet-out and the request logic run on the
// channel's receive thread only; start and close run while that thread does
// not feed the stage. The getters may be called from any thread: the fields
// they read are atomics written by the receive thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KvPacketBufman.h"
#include "KvTokenBucket.h"

namespace kv {
class Clock;
}

constexpr int KV_QOS_SLOTS = 1600;
constexpr int KV_QOS_DEFAULT_REORDER_DEPTH = 6;
constexpr uint32_t KV_QOS_MAX_LOST_WAIT_MS = 80;
constexpr uint32_t KV_QOS_START_INTERVAL_MS = 30;
constexpr uint16_t KV_QOS_STAT_PERIOD_MS = 400;
// A packet more than this many numbers ahead of the newest confirmed one (or
// of another SSRC) waits, with the packets that follow it, until the run is
// confirmed (see HoldOrConfirm) before it enters the window.
constexpr int KV_QOS_STRAY_LEAD = 16;
constexpr int KV_QOS_RUN_MAX = 32;  // packets of such a run held at most
constexpr int KV_QOS_MAX_REQUEST = 64;         // gaps of this many packets or more are not requested
constexpr uint32_t KV_QOS_STALE_MS = 600;      // loss and rate getters go stale after this
constexpr uint32_t KV_QOS_SWITCH_OFF_REQUESTED = 3840;
constexpr float KV_QOS_SWITCH_OFF_RATIO = 0.15f;
// Asking again: a gap that a request did not fill is asked for again, one
// round trip after the last ask, while an answer can still arrive within the
// retransmission budget counted from the gap's first sight.
constexpr int KV_QOS_MAX_ASKS = 6;                 // asks for one gap: the first and up to five more
constexpr uint32_t KV_QOS_DEFAULT_BUDGET_MS = 60;  // budget when the owner sets none
constexpr int KV_QOS_REASKS_PER_SECOND = 25;       // asks again at most this often (a second's worth may come at once)
// Asking ahead: a gap that opens behind the gap whose request is in progress
// is asked for at once, not when it reaches the head, so that one slow or
// lost answer does not hold back the first asks of the gaps after it.
constexpr int KV_QOS_AHEAD_SLOTS = 8;  // gaps asked ahead and not yet handed on, at most

// Results of MDPutPacketToQos.
constexpr int KV_QOS_PUT_OK = 0;
constexpr int KV_QOS_PUT_NO_WINDOW = -1;
constexpr int KV_QOS_PUT_DUPLICATE = -2;
constexpr int KV_QOS_PUT_TOO_OLD = -3;

struct KvQosSlot {
    PacketBuffer* packet = nullptr;  // the window's reference; nullptr = empty slot
    uint32_t len = 0;                // payload length
    uint32_t seq = 0;                // RTP sequence number in the low 16 bits
    uint32_t arrivalMs = 0;          // tick at arrival
};

// The window record.
struct KvQosWindow {
    int started = 0;
    uint32_t lostWaitUs = KV_QOS_MAX_LOST_WAIT_MS * 1000;
    uint32_t lastArrivalMs = 0;
    uint32_t intervalSum = 0;
    uint32_t intervalCount = 0;
    uint32_t packetIntervalMs = KV_QOS_START_INTERVAL_MS;  // never 0
    KvQosSlot slots[KV_QOS_SLOTS];
    uint16_t startPos = 0;
    uint16_t endPos = 0;
    uint16_t startSeq = 0;
    uint16_t endSeq = 0;
    uint16_t lastSeq = 0;
};

class CKvQos {
public:
    // `clock` none means the process-wide clock.
    explicit CKvQos(kv::Clock* clock = nullptr);
    virtual ~CKvQos();
    CKvQos(const CKvQos&) = delete;
    CKvQos& operator=(const CKvQos&) = delete;

    // Slot 1: takes an in-order packet. The packet is only lent: the stage
    // releases its reference right after the call.
    virtual void QosOutput(PacketBuffer* packet) = 0;
    // Slot 2: 0 when the gap in front of `packet` holds only packets that are
    // not needed, else 1.
    virtual int QosGapCheck(PacketBuffer* packet);
    // Slot 3: 1 when FEC will not be able to fill the gap in front of `packet`.
    virtual int QosCannotRecover(PacketBuffer* packet);
    // Slot 4: ask the sender to retransmit first..last.
    virtual void QosRequestRetrans(uint16_t first, uint16_t last);
    // Slot 5: round-trip time measured by the report exchange, ms (0 = none).
    virtual int QosRemoteRtt();
    // Slot 6: 1 when the channel may send requests now.
    virtual int QosNackAllowed();

    // Clears window, statistics and request state; the NACK switch and the
    // reorder depth stay. 0, or -1 without window.
    int MDStartQos(const char* name);
    // 0: the window took over the caller's reference (this includes a packet
    // beyond the window's reach, held until the next packet confirms or
    // replaces it). Otherwise (-1 no
    // window, -2 already kept, -3 too old) the caller releases the packet.
    int MDPutPacketToQos(PacketBuffer* packet);
    // Hands on whatever is due and starts requests.
    void MDQosProcess();
    // Statistics, then hands the packet of `slot` on and releases it.
    void MDQosPacketOut(KvQosSlot* slot);
    // Releases every packet still in the window. 0, or -1 without window.
    int MDCloseQos();

    void SetReorderDepth(int depth) { m_nReorderDepth = depth; }
    int GetReorderDepth() const { return m_nReorderDepth; }
    // Time after a gap was first seen within which its packets are still
    // worth asking for again (the owner derives it from its jitter buffer).
    void SetRetransBudgetMs(uint32_t ms) { m_unRetransBudgetMs = ms; }
    uint32_t GetRetransBudgetMs() const { return m_unRetransBudgetMs; }
    void SetNackEnabled(bool enabled) { m_nNackEnabled.store(enabled ? 1 : 0, std::memory_order_relaxed); }
    bool GetNackEnabled() const { return m_nNackEnabled.load(std::memory_order_relaxed) != 0; }

    // 0..1; 1 when no packet was handed on for more than 600 ms.
    float GetLossRatio();
    // kbit/s; 0 when no packet was handed on for more than 600 ms.
    float GetBitRate();
    // Packets handed on, and handed on plus lost (1 when both are 0).
    void GetPacketCounts(uint64_t* handedOn, uint64_t* total) const;
    // Successes / requested; 0 when nothing was requested.
    float GetNackSuccessRatio() const;
    // Measured RTT once sampled, else the remote RTT; clamped to 10..200 ms.
    int GetRttEstimateMs();
    // Raw figures for statistics and tests. The request and RTT figures are
    // atomics; the late count, lost wait, interval and request state below
    // them belong to the receive thread and are read only there (or by tests).
    uint32_t GetRequested() const { return m_unRequested.load(std::memory_order_relaxed); }
    uint32_t GetRequestSuccesses() const { return m_unRequestSuccesses.load(std::memory_order_relaxed); }
    int GetMeasuredRttMs() const { return m_nMeasuredRtt.load(std::memory_order_relaxed); }
    int GetRttSamples() const { return m_nRttSamples.load(std::memory_order_relaxed); }
    int GetLargestRttMs() const { return m_nLargestRtt.load(std::memory_order_relaxed); }
    // Asks made again for a gap that an earlier ask did not fill, and the
    // packets they named; asks again refused by the rate bound; packets of
    // an asked-for gap that were given up at last.
    uint64_t GetReasks() const { return m_ullReasks.load(std::memory_order_relaxed); }
    uint64_t GetReaskedPackets() const { return m_ullReaskedPackets.load(std::memory_order_relaxed); }
    uint64_t GetReasksThrottled() const { return m_ullReasksThrottled.load(std::memory_order_relaxed); }
    uint64_t GetGivenUp() const { return m_ullGivenUp.load(std::memory_order_relaxed); }
    // Gaps asked for ahead of the head, and their packets.
    uint64_t GetAskedAhead() const { return m_ullAskedAhead.load(std::memory_order_relaxed); }
    uint64_t GetAskedAheadPackets() const { return m_ullAskedAheadPackets.load(std::memory_order_relaxed); }
    // Packets of gaps handed on without ever being asked for (FEC was to
    // fill them, requests were off or not allowed, or the gap was too long).
    uint64_t GetLeftToFec() const { return m_ullLeftToFec.load(std::memory_order_relaxed); }
    uint32_t GetLateCount() const { return m_usLateCountCur; }
    uint32_t GetLostWaitMs() const { return m_pQosT ? m_pQosT->lostWaitUs / 1000 : 0; }
    uint32_t GetPacketIntervalMs() const { return m_pQosT ? m_pQosT->packetIntervalMs : 0; }
    bool IsRequestInProgress() const { return m_nRequestInProgress != 0; }
    const char* GetName() const { return m_acName; }
    // Packets beyond the window's reach that no following packet confirmed
    // as a new stream (strays: damaged or foreign datagrams); the one held
    // now counts too.
    uint64_t GetStrays() const { return m_ullStrays.load(std::memory_order_relaxed); }
    const KvQosWindow* Window() const { return m_pQosT.get(); }
    // The last packet put was taken (0) but only held aside, unconfirmed.
    bool LastPutHeld() const { return m_bLastPutHeld; }

protected:
    kv::Clock* m_pClock;  // not owned

    std::unique_ptr<KvQosWindow> m_pQosT;  // receive thread
    int m_nReorderDepth = KV_QOS_DEFAULT_REORDER_DEPTH;  // owner, before the stage runs

    // Statistics: written by the receive thread; the getters' fields are atomics.
    uint16_t m_usPrevOutSeq = 0;
    uint16_t m_usCurOutSeq = 0;
    uint16_t m_usPeriodStartSeq = 0;
    uint16_t m_usStatPeriodMs = KV_QOS_STAT_PERIOD_MS;
    uint16_t m_usExpectedInPeriod = 0;
    uint16_t m_usLostInPeriod = 0;
    uint32_t m_unBytesInPeriod = 0;
    std::atomic<float> m_fBitRate{0.0f};
    std::atomic<float> m_fLossRatio{0.0f};
    uint32_t m_unPeriodStartMs = 0;
    uint16_t m_usLateCountLast = 0;
    uint16_t m_usLateCountCur = 0;
    char m_acName[64];
    std::atomic<uint64_t> m_ullHandedOn{0};
    std::atomic<uint64_t> m_ullLost{0};

    // Staleness snapshots of the two getters that go stale (guarded by m_snapLock).
    struct Snapshot {
        uint64_t count = 0;
        uint32_t timeMs = 0;
    };
    std::mutex m_snapLock;
    Snapshot m_snapLoss;
    Snapshot m_snapRate;

    // Request state: receive thread (the switch is set by the owner).
    std::atomic<int> m_nNackEnabled{0};
    int m_nRequestInProgress = 0;
    uint16_t m_usRequestFirst = 0;
    uint16_t m_usRequestLast = 0;
    float m_fRttFactor = 0.6f;
    uint32_t m_unPlusTimeMs = 0;
    std::atomic<uint32_t> m_unRequestSuccesses{0};
    std::atomic<uint32_t> m_unRequested{0};
    int m_nWaitMessagePending = 0;
    uint32_t m_unRequestTimeMs = 0;
    std::atomic<int> m_nMeasuredRtt{0};
    std::atomic<int> m_nRttSamples{0};
    std::atomic<int> m_nLargestRtt{0};
    int m_nRttSampled = 0;
    // Asking again (receive thread; the budget is set by the owner before
    // the stage runs).
    uint32_t m_unRetransBudgetMs = KV_QOS_DEFAULT_BUDGET_MS;
    int m_nAsks = 0;                // asks made for the gap of the request in progress
    uint32_t m_unGapDeadlineMs = 0;  // an answer after this comes too late
    KvTokenBucket m_reaskBucket{KV_QOS_REASKS_PER_SECOND};
    std::atomic<uint64_t> m_ullReasks{0};
    std::atomic<uint64_t> m_ullReaskedPackets{0};
    std::atomic<uint64_t> m_ullReasksThrottled{0};
    std::atomic<uint64_t> m_ullGivenUp{0};
    std::atomic<uint64_t> m_ullLeftToFec{0};
    // Asking ahead (receive thread). A jump ahead of the newest opens a gap
    // that counts once the next number confirms the jump; MDQosProcess then
    // asks for it when the head is held by a request for an earlier gap.
    struct AheadAsk {
        uint16_t first = 0;
        uint16_t last = 0;
        uint32_t askedMs = 0;  // when it was asked for
        uint32_t seenMs = 0;   // when the packet after it arrived (the deadline counts from here)
    };
    AheadAsk m_aAhead[KV_QOS_AHEAD_SLOTS];
    int m_nAhead = 0;  // entries in use: m_aAhead[0 .. m_nAhead - 1]
    bool m_bJumpGap = false;  // the newest packet was a jump, its gap below
    bool m_bNewGap = false;   // a confirmed gap waits for MDQosProcess
    AheadAsk m_jumpGap;
    AheadAsk m_newGap;
    std::atomic<uint64_t> m_ullAskedAhead{0};
    std::atomic<uint64_t> m_ullAskedAheadPackets{0};
    // A run of packets far from the stream or of another SSRC, held until it
    // is confirmed as the stream (or given up); receive thread only.
    PacketBuffer* m_apRun[KV_QOS_RUN_MAX] = {};
    int m_nRun = 0;
    uint16_t m_usRunLastSeq = 0;
    uint32_t m_unRunSsrc = 0;
    bool m_bStoringCandidate = false;
    bool m_bLastPutHeld = false;  // see LastPutHeld
    // When the stream in the window last delivered a packet to it.
    bool m_bLiveSeen = false;
    uint32_t m_unLastLiveMs = 0;
    // The stream in the window: its SSRC, the newest number confirmed by the
    // packet before it, and whether the newest kept packet is a jump not yet
    // confirmed by the one right behind it. Receive thread only.
    uint32_t m_unStreamSsrc = 0;
    uint16_t m_usConfirmedSeq = 0;
    bool m_bNewestUnconfirmed = false;
    std::atomic<uint64_t> m_ullStrays{0};  // held packets that no later packet confirmed

private:
    enum class StartResult { Started, Refused, TooMany };
    uint32_t NowMs();
    void MeasureInterval(uint32_t now);
    void StoreAt(int pos, PacketBuffer* packet, uint32_t now);
    void ResetWindow(bool handOn);
    void StartWindow(PacketBuffer* packet, uint32_t now);
    int HoldOrConfirm(PacketBuffer* packet, uint32_t now);
    void ConfirmRun(uint32_t now);
    // A packet of the stream in the window arrived: a run held beside it is
    // not the stream.
    void NoteLive(uint32_t now);
    void RestartWindow(uint16_t seq);
    void DropRun();
    void EndRequest();
    StartResult TryStartRequest(uint16_t hSeq, PacketBuffer* h, uint32_t plusMs, uint32_t seenMs, uint32_t now);
    // Asks again for lastSeq + 1 .. hSeq - 1. true when the ask went out.
    bool AskAgain(uint16_t hSeq, int rttMs, uint32_t now);
    bool TakeReaskToken(uint32_t now);
    // Asks for the gap a confirmed jump opened, when the head is held by the
    // request for an earlier gap.
    void AskAhead(uint32_t now);
    // Bookkeeping of the gaps asked ahead for a packet handed on.
    void NoteAheadOutput(uint16_t seq);
    // The entry asked ahead that overlaps first..last, or -1.
    int FindAhead(uint16_t first, uint16_t last) const;
    void DropAhead(int index);
    void ClearAhead();
    void TakeRttSample(uint32_t now);
    bool AfterRequestedRange(uint16_t seq) const;
    void NoteOutputInRequest(uint16_t seq, uint32_t now, bool gaveUp, bool timedOut, bool lastSlot);
    // Hands on whatever is due, head first.
    void ProcessWindow(uint32_t now);
    // Handles the packet at startPos. true: go on with the next slot.
    bool ProcessHead(bool lastSlot, uint32_t now);
};

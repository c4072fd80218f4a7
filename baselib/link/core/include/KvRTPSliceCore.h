#pragma once
// Pure pieces of the receive link that need no socket, thread or lock:
//
// - KvPieceJoiner: joins numbered pieces back into one buffer. A channel in
//   slice mode uses it to rebuild units from slice blocks, and the video
//   output thread uses it to rebuild frames from video fragments. Pieces
//   carry (frame number f, piece count n, piece index i); a unit is handed on
//   when its last piece (i + 1 = n) is added, or short when the next unit
//   begins first.
// - KvSlice_NextRedundancy: how a channel adapts its FEC redundancy to the
//   loss its peer reports.
// - KvSlice_ComputeRttUs: the round-trip time that a report echo yields.
//
// Everything here runs on one thread at a time; the owner provides the lock.
#include <cstdint>
#include <memory>
#include <span>

constexpr uint32_t KV_FRAME_BUFFER_SIZE = 2073600;  // one joined unit or frame at most

// One piece as the joiner sees it.
struct KvPiece {
    uint32_t frame = 0;   // frame (unit) number
    uint32_t count = 0;   // pieces in the frame
    uint32_t index = 0;   // this piece, from 0
    std::span<const uint8_t> bytes;
    uint32_t pts = 0;     // time stamp noted with the frame (fragments only)
};

// Receives what the joiner puts together.
class KvPieceSink {
public:
    virtual ~KvPieceSink() = default;
    // `intact` is false when pieces of this unit were missing; `gap` is true
    // when whole units before it were missing.
    virtual void OnJoined(std::span<const uint8_t> unit, uint32_t pts, bool intact, bool gap) = 0;
};

class KvPieceJoiner {
public:
    KvPieceJoiner() = default;
    KvPieceJoiner(const KvPieceJoiner&) = delete;
    KvPieceJoiner& operator=(const KvPieceJoiner&) = delete;

    // Allocates the join buffer (once per open period). false when memory is short.
    bool Create(uint32_t capacity = KV_FRAME_BUFFER_SIZE);
    // Frees the buffer and forgets the state.
    void Close();
    // Back to "waiting for piece 0" (nothing assembled).
    void Reset();
    bool HasBuffer() const { return m_pBuf != nullptr; }

    // Adds one piece; calls `sink` for every unit that is complete or cut short.
    void Put(const KvPiece& piece, KvPieceSink& sink);

    // Observers (tests and statistics).
    uint32_t AssembledLength() const { return m_unAssembled; }
    bool WaitingForFirst() const { return m_bWaitingFirst; }
    uint64_t Delivered() const { return m_ullDelivered; }
    uint64_t Short() const { return m_ullShort; }      // delivered with pieces missing
    uint64_t Invalid() const { return m_ullInvalid; }  // pieces refused as out of range

private:
    void Copy(const KvPiece& piece);
    void Emit(KvPieceSink& sink);
    // Starts a unit with its first piece (Copy) and, when that piece is also
    // its last, hands the unit on at once, straight from the piece's bytes.
    void Start(const KvPiece& piece, KvPieceSink& sink);
    void LogLost(const KvPiece& piece) const;

    std::unique_ptr<uint8_t[]> m_pBuf;
    uint32_t m_unCapacity = 0;
    bool m_bWaitingFirst = true;
    uint32_t m_unLastFrame = 0;
    uint32_t m_unLastIndex = 0;
    uint32_t m_unLastCount = 0;
    uint32_t m_unAssembled = 0;
    bool m_bLost = false;
    bool m_bGap = false;
    bool m_bComplete = false;
    bool m_bStartNew = false;
    uint32_t m_unPts = 0;
    uint64_t m_ullDelivered = 0;
    uint64_t m_ullShort = 0;
    uint64_t m_ullInvalid = 0;
};

// Redundancy in percent after a peer report with loss `peerLoss`.
//   adaptive: loss 0..15 -> 30, 16..25 -> 40, 26..99 -> 50, 100+ -> unchanged;
//   otherwise the configured value; then + offset, as an 8-bit sum, at most 100.
// A fall is limited to 10 points per report (when the current value is above
// 10); a rise takes effect at once.
uint8_t KvSlice_NextRedundancy(bool adaptive, uint32_t peerLoss, uint8_t current, uint8_t configured,
                               uint8_t offset);

// A time as the report carries it (seconds, microseconds).
struct KvReportTime {
    uint32_t sec = 0;
    uint32_t usec = 0;
    bool IsZero() const { return sec == 0 && usec == 0; }
    int64_t Us() const { return int64_t{sec} * 1000000 + usec; }
};
KvReportTime KvReportTime_FromTicks(uint32_t ticksMs);

// Round trip from an echoing report: (now - ourSend) - (peerSend - peerRecv),
// where peerRecv is when the peer got our report and ourSend is the send
// time that report carried. false when the report carries no echo, a time
// is missing, or a difference goes below zero.
bool KvSlice_ComputeRttUs(KvReportTime now, KvReportTime peerSend, KvReportTime peerRecv,
                          KvReportTime ourSend, int64_t* rttUs);

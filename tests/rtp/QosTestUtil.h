/*
 * Gives the transport tests a reordering stage that records instead of acting, plus helpers for
 * hand-made packets. RecordingQos overrides the CKvQos channel hooks: each call is stored in
 * public vectors, and each answer comes from a public field that a test may set beforehand.
 * MakePacket fills a pooled buffer with a 20-byte header and a payload patterned by the sequence
 * number. FreeCount reads the pool's free count, so a test can check that every buffer came back.
 */
#pragma once
// Shared helpers of the transport tests: a reordering stage whose channel
// operations record what they were asked, and packets made by hand.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KvPacketBufman.h"
#include "KvQos.h"
#include "KvRtp.h"

namespace kvtest {

// Snapshot of one packet taken at output, with its payload bytes copied so the record outlives the
// buffer.
struct OutRecord {
    uint16_t seq;
    uint8_t payloadType;      // packet field
    uint8_t headerType;       // payload type byte in the packet's own header
    uint8_t fecGroup, fecSize, fecPos;
    uint32_t payloadLen;
    std::vector<uint8_t> payload;
};

struct Request {
    uint16_t first;
    uint16_t last;
};

class RecordingQos : public CKvQos {
public:
    explicit RecordingQos(kv::Clock* clock) : CKvQos(clock) {}

    void QosOutput(PacketBuffer* p) override {
        // headerType starts at 0 and stays 0 when the buffer holds fewer than 2 header bytes; the
        // mask drops the marker bit.
        OutRecord r{p->seq, p->payloadType, 0, p->fecGroup, p->fecGroupSize, p->fecPos, p->payloadLen, {}};
        if (p->headerLen >= 2) r.headerType = p->Header()[1] & 0x7f;
        r.payload.assign(p->Payload(), p->Payload() + p->payloadLen);
        out.push_back(std::move(r));
    }
    int QosGapCheck(PacketBuffer* p) override {
        gapChecks.push_back(p->seq);
        return gapCheckResult;
    }
    int QosCannotRecover(PacketBuffer* p) override {
        cannotRecoverAsked.push_back(p->seq);
        return cannotRecoverResult;
    }
    // Each retransmission request is kept as its first and last sequence number, in call order.
    void QosRequestRetrans(uint16_t first, uint16_t last) override { requests.push_back({first, last}); }
    int QosRemoteRtt() override { return remoteRtt; }
    int QosNackAllowed() override { return nackAllowed; }

    std::vector<uint16_t> OutSeqs() const {
        std::vector<uint16_t> s;
        for (const auto& r : out) s.push_back(r.seq);
        return s;
    }

    std::vector<OutRecord> out;
    std::vector<uint16_t> gapChecks;
    std::vector<uint16_t> cannotRecoverAsked;
    std::vector<Request> requests;
    // Answers handed back by the hooks; tests change them before input to steer the stage.
    int gapCheckResult = 1;
    int cannotRecoverResult = 1;
    int remoteRtt = 0;
    int nackAllowed = 1;
};

// A packet as the intake leaves it: 20-byte header in front of the payload.
inline PacketBuffer* MakePacket(PacketBufMan* pool, uint16_t seq, uint8_t headerPt = 14, uint32_t payloadLen = 100) {
    PacketBuffer* p = PacketBufMan_Get(pool);
    if (!p) return nullptr;
    p->headerLen = 20;
    uint8_t* h = p->Header();
    std::memset(h, 0, 20);
    // 0x90 sets version 2 and the extension bit.
    h[0] = 0x90;
    h[1] = headerPt;
    KvRtp_Put16(h + 2, seq);
    p->seq = seq;
    // Header types of 101 and above are folded down by 100, so 114 becomes 14 and 14 stays 14.
    p->payloadType = headerPt >= 101 ? static_cast<uint8_t>(headerPt - 100) : headerPt;
    p->payloadLen = payloadLen;
    p->payloadLen16 = static_cast<uint16_t>(payloadLen);
    // Every payload byte is the low byte of seq, e.g. seq 300 gives 0x2C.
    std::memset(p->Payload(), static_cast<uint8_t>(seq), payloadLen);
    return p;
}

inline uint32_t FreeCount(PacketBufMan* pool) {
    // Only the free count is returned.
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(pool, &freeCount, &peak);
    return freeCount;
}

}  // namespace kvtest

/*
 * Sends outgoing RTP packets while grouping them for forward error correction. Each non-report
 * packet is stamped with a group number, group size and position, and a copy with the watermark
 * appended goes into a slot of the current group. When the group's last position arrives,
 * MakeParity runs the Vandermonde encoder over the padded slots and sends the parity packets.
 * Successfully sent packets, parity included, are also kept in a ring store, so retransmission
 * requests queued by FecEncode_RequestIntake can be answered, one per encode call, under a resend
 * rate bound. FecEncode_CreateNew must run before FecEncode_Start; encode, start, stop and
 * parameter calls share m_encodeLock, while the request ring has its own m_requestLock.
 */
#include "KvFecEncProcess.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "KvClock.h"
#include "KvFecDecProcess.h"
#include "KvLog.h"

namespace {

// Copies held at once: a whole group, the store copy of the parity packets,
// and one in flight.
constexpr uint32_t kCopyBuffers = FEC_MAX_GROUP_SIZE + 2;

// Report packets are sent and stored, but they get zeroed FEC fields and never occupy a group
// slot.
bool IsReport(const PacketBuffer* p) { return p->payloadType == RTP_PT_REPORT; }

// Writes the low 16 bits of v, most significant byte first; bits above 16 are dropped.
void PutBe16(uint8_t* b, int v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

}  // namespace

CKvFecEncProcess::CKvFecEncProcess() { std::memcpy(m_aucWatermark, kFecWatermark, sizeof(m_aucWatermark)); }

// FreeSlots dereferences m_ptGroup, so slot buffers are released only when the group exists; the
// encoder and pool are handed over as they stand, possibly null.
CKvFecEncProcess::~CKvFecEncProcess() {
    if (m_ptGroup) {
        FreeSlots();
        delete m_ptGroup;
    }
    VanderEnc_Free(m_ptVanderEnc);
    PacketBufMan_Destroy(m_ptCopyPool);
}

// Each resource is created only if it is absent, so a repeat call keeps existing objects and only
// resets group size, redundancy, enable and frame alignment to their defaults. A failed group,
// encoder or pool returns -1. A failed store or request ring is only logged, and that feature
// stays off, because later code checks these pointers. The defaults are not clamped until
// FecEncode_Start.
int CKvFecEncProcess::FecEncode_CreateNew(int storeSlots) {
    CKvMutex guard(&m_encodeLock);
    std::memcpy(m_aucWatermark, kFecWatermark, sizeof(m_aucWatermark));
    m_nWatermarkLen = FEC_WATERMARK_LEN;
    if (!m_ptGroup) m_ptGroup = new (std::nothrow) T_FecEncGroup;
    if (!m_ptVanderEnc) m_ptVanderEnc = VanderEnc_CreateNew();
    if (!m_ptCopyPool) m_ptCopyPool = PacketBufMan_CreateNew(kCopyBuffers, "FecEncCopy");
    if (!m_ptGroup || !m_ptVanderEnc || !m_ptCopyPool) {
        KVLOG_ERROR("calloc failed in FecEncode_CreateNew!");
        return -1;
    }
    m_ptGroup->ucGroupSize = FEC_DEFAULT_GROUP_SIZE;
    m_ptGroup->ucRedundancy = FEC_DEFAULT_REDUNDANCY;
    m_ucCurrentGroupSize = FEC_DEFAULT_GROUP_SIZE;
    m_ucEnabled = 1;
    m_bFrameAligned = true;
    // The store and both request rings are made only once, on the first call with a positive slot
    // count; m_nStoreSlots keeps its old value if the store allocation fails.
    if (storeSlots > 0 && !m_ptStore) {
        m_ptStore.reset(new (std::nothrow) T_LocalSaveRtpPacket[storeSlots]());
        if (!m_ptStore) {
            KVLOG_ERROR("T_LocalSaveRtpPacket calloc failed in FecEncode_CreateNew!");
        } else {
            m_nStoreSlots = storeSlots;
            m_ptNackRequestFromRemote.reset(new (std::nothrow) T_NackRequestRecord[FEC_REQUEST_RING]());
            if (!m_ptNackRequestFromRemote)
                KVLOG_ERROR("m_ptNackRequestFromRemote calloc failed in FecEncode_CreateNew!");
            m_ptNackRequestRecv.reset(new (std::nothrow) T_NackRequestRecord[FEC_REQUEST_RING]());
            if (!m_ptNackRequestRecv) KVLOG_ERROR("m_ptNackRequestRecv calloc failed in FecEncode_CreateNew!");
        }
    }
    return 0;
}

// A second call while started returns 0 without touching anything. Otherwise the group size is
// clamped to the min..max range and redundancy to 10..100 before redundancy is handed to the
// encoder. Numbering is then reset, the slots freed, and the store, the resend bucket and the
// request rings cleared.
int CKvFecEncProcess::FecEncode_Start() {
    CKvMutex guard(&m_encodeLock);
    T_FecEncGroup* g = m_ptGroup;
    if (!g) return -1;
    if (g->bStarted) return 0;
    if (g->ucGroupSize < FEC_MIN_GROUP_SIZE) g->ucGroupSize = FEC_MIN_GROUP_SIZE;
    if (g->ucGroupSize > FEC_MAX_GROUP_SIZE) g->ucGroupSize = FEC_MAX_GROUP_SIZE;
    if (g->ucRedundancy < 10) g->ucRedundancy = 10;
    if (g->ucRedundancy > 100) g->ucRedundancy = 100;
    const int redundancy = g->ucRedundancy;
    vandermondeenc_setparam(m_ptVanderEnc, &redundancy);
    g->bStarted = true;
    g->bNewGroup = true;
    // Group numbers start at 1 in encode: the first packet after Start sees bNewGroup and bumps 0
    // to 1.
    g->ucGroupNo = 0;
    g->ucPos = 0;
    g->usParityCount = 0;
    FreeSlots();
    m_ucEnabled = 1;
    if (m_ptStore) {
        // Zeroing clears every slot's marker, which ServeOneRequest reads to tell a full store
        // from a partly filled one.
        std::memset(m_ptStore.get(), 0, sizeof(T_LocalSaveRtpPacket) * m_nStoreSlots);
        m_nStoreWrite = 0;
    }
    m_resendBucket.Reset();
    {
        // The request ring and its counters are the ones FecEncode_RequestIntake fills under
        // m_requestLock, so they are cleared under that lock too.
        CKvMutex requestGuard(&m_requestLock);
        if (m_ptNackRequestFromRemote)
            std::memset(m_ptNackRequestFromRemote.get(), 0, sizeof(T_NackRequestRecord) * FEC_REQUEST_RING);
        if (m_ptNackRequestRecv)
            std::memset(m_ptNackRequestRecv.get(), 0, sizeof(T_NackRequestRecord) * FEC_REQUEST_RING);
        m_nRequestRead = m_nRequestWrite = 0;
        m_nRequestPending = 0;
        m_nRequestReceived = 0;
        m_nRecentWrite = 0;
    }
    return 0;
}

int CKvFecEncProcess::FecEncode_Stop() {
    CKvMutex guard(&m_encodeLock);
    if (!m_ptGroup) return -1;
    m_ptGroup->bStarted = false;
    m_ptGroup->bNewGroup = true;
    FreeSlots();
    return 0;
}

// Type 0 sets redundancy: a value below 10 becomes 30 and one above 100 becomes 100. The encoder
// gets it now only if started, otherwise at Start. Type 1 sets the group size, clamped to the
// allowed range. A real change ends the current group, dropping its buffered slots without parity,
// and takes effect with the next packet. Any other type returns -1.
int CKvFecEncProcess::FecEncode_SetParam(int value, int type) {
    CKvMutex guard(&m_encodeLock);
    T_FecEncGroup* g = m_ptGroup;
    if (!g) return -1;
    if (type == 0) {
        if (value < 10) value = 30;
        if (value > 100) value = 100;
        g->ucRedundancy = static_cast<uint8_t>(value);
        if (g->bStarted) vandermondeenc_setparam(m_ptVanderEnc, &value);
        return 0;
    }
    if (type == 1) {
        int size = value;
        if (size < FEC_MIN_GROUP_SIZE) size = FEC_MIN_GROUP_SIZE;
        if (size > FEC_MAX_GROUP_SIZE) size = FEC_MAX_GROUP_SIZE;
        if (size != value) KVLOG_ERROR("Set FEC group size:%d invalid will use:%d instead", value, size);
        if (size != g->ucGroupSize) {
            g->bNewGroup = true;
            FreeSlots();
            g->ucGroupSize = static_cast<uint8_t>(size);
            m_ucCurrentGroupSize = static_cast<uint8_t>(size);
        }
        return 0;
    }
    return -1;
}

// Type 0 returns what vandermondeenc_getparam gives for the encoder, not the group's ucRedundancy.
// Type 1 returns the configured group size, which can differ from the frame-aligned size in use.
int CKvFecEncProcess::FecEncode_GetParam(int type) {
    CKvMutex guard(&m_encodeLock);
    if (!m_ptGroup) return -1;
    if (type == 0) {
        int redundancy = 0;
        return vandermondeenc_getparam(m_ptVanderEnc, &redundancy);
    }
    if (type == 1) return m_ptGroup->ucGroupSize;
    return -1;
}

// While disabled or not started, encode still stamps FEC fields and rotates groups, but it neither
// copies nor stores packets nor builds parity.
void CKvFecEncProcess::FecEncode_Enable() { m_ucEnabled = 1; }
void CKvFecEncProcess::FecEncode_Disable() { m_ucEnabled = 0; }
void CKvFecEncProcess::FecEncode_SetFrameAlignedGroups(bool on) { m_bFrameAligned = on; }

// Sizes a group that starts at packet indexInFrame of a framePackets-packet frame, so groups end
// at frame edges. Rests that fit in one group become one group. Larger rests take the largest f
// from 64 down to configured+1 whose leftover is a full configured-size group or fewer than 13
// packets. Example, where the rest exceeds the maximum: configured 20, rest 205 gives 205%64=13,
// then 205%63=16 and 205%62=19, all rejected, and 205%61=22 is accepted, so 61. An unknown frame
// size, a small rest, a configured size of 64 or more, or no fitting f give configured.
int CKvFecEncProcess::FecEncode_ChooseGroupSize(int configured, int framePackets, int indexInFrame) {
    if (framePackets <= 0) return configured;
    const int remaining = framePackets - indexInFrame;
    if (remaining <= configured) return configured;
    if (remaining <= FEC_MAX_GROUP_SIZE) return remaining;
    if (configured >= 64) return configured;
    for (int f = 64; f > configured; --f) {
        const int rest = remaining % f;
        if (rest >= configured || rest < 13) return f;
    }
    return configured;
}

// Releases the copy buffers of all data slots and zeroes the block size; m_ptGroup must not be
// null. Parity slots are not touched here, because MakeParity releases and clears them as it
// sends.
void CKvFecEncProcess::FreeSlots() {
    T_FecEncGroup* g = m_ptGroup;
    for (T_VanderPacket& slot : g->atData) {
        if (slot.pBuf) slot.pBuf->Release();
        slot = T_VanderPacket{};
    }
    g->nBlockSize = 0;
}

int CKvFecEncProcess::SendWithoutCopy(PacketBuffer* packet, void* context) {
    return FecEncode_SendPacket(packet, nullptr, context);
}

// Writes the ring slot at m_nStoreWrite, overwriting the oldest once the ring has wrapped. Lengths
// below 2 or above the slot room are skipped without advancing. The marker tells a written slot
// from a zeroed one.
void CKvFecEncProcess::StorePacket(const PacketBuffer* copy, uint16_t seq) {
    const uint32_t len = copy->payloadLen;
    if (len < 2 || len > FEC_STORE_PACKET_ROOM) return;  // not a packet the store can hold
    T_LocalSaveRtpPacket& slot = m_ptStore[m_nStoreWrite];
    slot.unMarker = FEC_STORE_MARKER;
    slot.unTick = Kv_GetTickCount();
    slot.unLen = len;
    slot.usSeq = seq;
    std::memcpy(slot.aucPacket, copy->data, len);
    // A resent copy is marked by its payload type + 100 (within 7 bits).
    const uint8_t b1 = slot.aucPacket[1];
    // Example: byte 0xE0 (top bit set, type 96) becomes 0x80 | ((96+100) & 0x7F) = 0xC4, type 68,
    // with the top bit kept.
    slot.aucPacket[1] = static_cast<uint8_t>((b1 & 0x80) | (((b1 & 0x7F) + 100) & 0x7F));
    m_nStoreWrite = (m_nStoreWrite + 1) % m_nStoreSlots;
}

// Returns the send result of the packet, or, on a group's last packet, the result of the last
// parity send. nextSeq numbers the parity packets and is advanced by their count. framePackets and
// indexInFrame matter only for a group's first packet.
int CKvFecEncProcess::FecEncode_encode(PacketBuffer* packet, uint16_t* nextSeq, void* context, int framePackets,
                                       int indexInFrame) {
    if (!packet) return -1;
    CKvMutex guard(&m_encodeLock);
    T_FecEncGroup* g = m_ptGroup;
    if (!m_ptVanderEnc || !g) {
        KVLOG_ERROR("Fec Enc hand is NULL! Can not Encode");
        return -1;
    }
    // Empty payloads skip request serving, FEC stamping and group counting entirely.
    if (packet->payloadLen == 0) return SendWithoutCopy(packet, context);

    // 2. One waiting retransmission request.
    if (m_ptStore && m_nRequestPending.load() > 0) ServeOneRequest(context);

    // 3. FEC bytes.
    const bool report = IsReport(packet);
    if (report) {
        packet->fecGroup = 0;
        packet->fecGroupSize = 0;
        packet->fecPos = 0;
    } else {
        // A new group fixes its size once, from the frame position of its first packet, so every
        // packet of the group carries the same fecGroupSize. Group numbers run 1..255 and skip 0
        // on wrap, leaving 0 for reports.
        if (g->bNewGroup) {
            m_ucCurrentGroupSize = static_cast<uint8_t>(
                m_bFrameAligned ? FecEncode_ChooseGroupSize(g->ucGroupSize, framePackets, indexInFrame)
                                : g->ucGroupSize);
            g->nBlockSize = 0;
            g->ucGroupNo = g->ucGroupNo == 255 ? 1 : static_cast<uint8_t>(g->ucGroupNo + 1);
            g->ucPos = 0;
            g->usParityCount = 0;
            g->bNewGroup = false;
        } else {
            ++g->ucPos;
        }
        packet->fecGroup = g->ucGroupNo;
        packet->fecGroupSize = m_ucCurrentGroupSize;
        packet->fecPos = g->ucPos;
    }
    // Example: with a group size of 10, the packet at position 9 gives 10 >= 10 and closes the
    // group.
    const bool lastOfGroup = g->ucPos + 1 >= m_ucCurrentGroupSize;

    // 4. Not coding: the FEC bytes only.
    if (!g->bStarted || !m_ucEnabled) {
        // Groups still rotate at their size when coding is off.
        if (lastOfGroup) g->bNewGroup = true;
        return SendWithoutCopy(packet, context);
    }

    // 5. Packets that cannot take part.
    auto sendAndRestart = [&] {
        const int r = SendWithoutCopy(packet, context);
        g->bNewGroup = true;
        FreeSlots();
        return r;
    };
    if (packet->payloadLen > FEC_ENC_MAX_PAYLOAD) {
        KVLOG_ERROR("FEC FecEncode_encode: Packet buffer size %d is bigger than request:%d!",
                    static_cast<int>(packet->payloadLen), FEC_ENC_MAX_PAYLOAD + 1);
        return sendAndRestart();
    }
    if (g->ucPos >= FEC_MAX_GROUP_SIZE) {  // (positions 0..75 are the slots)
        KVLOG_ERROR("FEC group index%d More Than MAX_GROUP_SIZE=%d!", g->ucPos, FEC_MAX_GROUP_SIZE);
        return sendAndRestart();
    }

    // 6. A copy buffer.
    PacketBuffer* copy = PacketBufMan_Get(m_ptCopyPool);
    if (!copy) {
        KVLOG_ERROR("FEC Get PakcetBuffer len=%d Failed!", static_cast<int>(KV_PACKET_CAPACITY));
        return sendAndRestart();
    }

    // 7. Send, and keep it in the store.
    int result = FecEncode_SendPacket(packet, copy, context);
    // Only packets that were sent successfully enter the store, under the sequence number the
    // packet carries.
    if (m_ptStore && result == 0) StorePacket(copy, packet->seq);

    // 8. Reports take no part in groups.
    if (report) {
        copy->Release();
        return result;
    }

    // 9. The FEC data unit: wire packet + watermark.
    const int wireLen = static_cast<int>(copy->payloadLen);
    const int unitLen = wireLen + m_nWatermarkLen;
    // The watermark is written right after the wire bytes, so the whole unit must fit in the copy
    // buffer's header room plus capacity.
    if (wireLen < 0 || unitLen > static_cast<int>(KV_PACKET_HEADER_ROOM + KV_PACKET_CAPACITY)) {
        copy->Release();  // the send hook reported an impossible length
        g->bNewGroup = true;
        FreeSlots();
        return result;
    }
    std::memcpy(copy->data + wireLen, m_aucWatermark, m_nWatermarkLen);
    // The slot index equals ucPos, so slots fill 0..k-1 in order. The slot owns the copy buffer
    // until FreeSlots or a later overwrite releases it.
    T_VanderPacket& slot = g->atData[g->ucPos];
    if (slot.pBuf) slot.pBuf->Release();
    slot = T_VanderPacket{copy->data, unitLen, 1, copy};
    // nBlockSize tracks the longest unit so far; MakeParity pads shorter units to it.
    if (unitLen > g->nBlockSize) g->nBlockSize = unitLen;

    // 10. The group is complete: its parity packets.
    if (lastOfGroup) {
        g->bNewGroup = true;
        result = MakeParity(nextSeq, context, packet->timestamp);
        FreeSlots();
    }
    return result;
}

// Zero-pads each of the k data units to the block length and has vandermonde_encode produce m
// parity packets. Each gets a header holding the block length three times and k, a sequence number
// from *nextSeq, and is then sent, stored and released. Returns the last send result, -1 for an
// unfilled slot or when m is 0, or the encoder's error code.
int CKvFecEncProcess::MakeParity(uint16_t* nextSeq, void* context, uint32_t timestamp) {
    T_FecEncGroup* g = m_ptGroup;
    const int k = m_ucCurrentGroupSize;
    const int block = g->nBlockSize;
    // Units shorter than the block take part padded with zero bytes.
    for (int i = 0; i < k; ++i) {
        T_VanderPacket& d = g->atData[i];
        if (!d.pBuf) return -1;  // a position never filled: no parity for this group
        std::memset(d.pData + d.nLen, 0, static_cast<size_t>(block - d.nLen));
    }
    int m = 0;
    const int rc = vandermonde_encode(m_ptVanderEnc, k, block, FEC_ENC_PARITY_HEADER_LEN, g->atData, g->atParity, &m);
    if (rc != 0) return rc;
    g->usParityCount = static_cast<uint16_t>(m);
    PacketBuffer* storeCopy = nullptr;
    if (m_ptStore) {
        storeCopy = PacketBufMan_Get(m_ptCopyPool);
        if (!storeCopy) KVLOG_ERROR("GetFecPacketBuf failed for nack packets!\n");
    }
    int result = -1;
    for (int i = 0; i < m; ++i) {
        PacketBuffer* p = g->atParity[i].pBuf;
        uint8_t* h = p->Payload();
        PutBe16(h, block);
        PutBe16(h + 2, block);
        PutBe16(h + 4, block);
        h[6] = static_cast<uint8_t>(k);
        p->payloadLen = static_cast<uint32_t>(block + FEC_ENC_PARITY_HEADER_LEN);
        p->payloadLen16 = static_cast<uint16_t>(p->payloadLen);
        p->headerLen = 0;
        p->timestamp = timestamp;
        p->payloadType = RTP_PT_FEC;
        p->marker = 0;
        p->fecGroup = g->ucGroupNo;
        // On parity packets fecGroupSize holds the parity count m and fecPos the parity index; the
        // data count k travels in header byte 6.
        p->fecGroupSize = static_cast<uint8_t>(m);
        p->fecPos = static_cast<uint8_t>(i);
        // Without nextSeq every parity packet gets sequence 0.
        p->seq = nextSeq ? *nextSeq : 0;
        if (nextSeq) ++*nextSeq;
        result = FecEncode_SendPacket(p, storeCopy, context);
        // One store copy buffer is reused for all parity packets, because StorePacket copies its
        // bytes out at once.
        if (result == 0 && storeCopy) StorePacket(storeCopy, p->seq);
        p->Release();
        g->atParity[i] = T_VanderPacket{};
    }
    if (storeCopy) storeCopy->Release();
    return result;
}

// Takes the request at the read index only if it is marked valid (unValid == 1), so an empty ring
// returns unchanged.
void CKvFecEncProcess::ServeOneRequest(void* context) {
    T_NackRequestRecord req;
    {
        CKvMutex guard(&m_requestLock);
        if (!m_ptNackRequestFromRemote) return;
        T_NackRequestRecord& r = m_ptNackRequestFromRemote[m_nRequestRead];
        if (r.unValid != 1) return;
        req = r;
        r.unValid = 0;
        --m_nRequestPending;
        m_nRequestRead = (m_nRequestRead + 1) % FEC_REQUEST_RING;
    }
    const int n = m_nStoreSlots;
    const int w = m_nStoreWrite;
    // Until the store has filled once, slots 0 .. w - 1 hold what was sent;
    // from then on all n slots, the oldest at w. Either way the stored
    // sequence numbers are consecutive: the k-th held slot holds oldest + k.
    const bool full = m_ptStore[w].unMarker == FEC_STORE_MARKER;
    const int held = full ? n : w;
    const int oldestSlot = full ? w : 0;
    if (held == 0) return;  // nothing sent yet
    const uint16_t o = m_ptStore[oldestSlot].usSeq, nw = m_ptStore[(w + n - 1) % n].usSeq;
    const uint16_t f = req.usFirst, l = req.usLast;
    // The uint16_t casts make offsets wrap with the sequence space. Example: full store, oldest
    // seq 1000, request 1005..1010 gives span 6, offFirst 5, offLast 10.
    const int span = static_cast<uint16_t>(l - f) + 1;
    const int offFirst = static_cast<uint16_t>(f - o);
    const int offLast = static_cast<uint16_t>(l - o);
    // Only a range a receiver asks for, ending at a packet that was sent and
    // is still stored; a range that starts before the oldest is served from
    // the oldest on.
    if (span > FEC_MAX_REQUEST_SPAN || offLast >= held) {
        KVLOG_ERROR("Retrans request process failed with req(%d:%d) buffer(%d:%d)!", f, l, o, nw);
        return;
    }
    // A request starting before the oldest has a wrapped offFirst larger than offLast. Example:
    // 995..1002 gives offFirst 65531 and offLast 2, so start 0 and count 3.
    const int start = offFirst <= offLast ? offFirst : 0;
    int count = offLast - start + 1;
    const int allowed = ResendAllowance();
    if (count > allowed) {
        m_ullThrottled.fetch_add(1, std::memory_order_relaxed);
        KVLOG_WARN("Retrans request (%d:%d) cut to %d packets by the resend rate bound", f, l, allowed);
        count = allowed;
    }
    if (count <= 0) return;
    // The bucket is debited by the count that was granted, before Resend runs.
    m_resendBucket.Take(count);
    Resend((oldestSlot + start) % n, count, req, context);
}

int CKvFecEncProcess::ResendAllowance() { return m_resendBucket.Available(Kv_GetTickCount()); }

// Resends count stored packets from slot start on, never past the newest.
void CKvFecEncProcess::Resend(int start, int count, const T_NackRequestRecord& req, void* context) {
    const int n = m_nStoreSlots;
    // Example: n=100, write index 30, start 35 gives (30-35+99)%100+1 = 95 slots, covering 35..99
    // then 0..29.
    const int toNewest = (m_nStoreWrite - start + n - 1) % n + 1;  // slots from start to the newest
    if (count > toNewest) count = toNewest;
    bool allSent = count > 0;
    for (int c = 0; c < count; ++c) {
        const int s = (start + c) % n;
        const T_LocalSaveRtpPacket& slot = m_ptStore[s];
        // Slots zeroed since Start are skipped and count as a failure.
        if (slot.unMarker != FEC_STORE_MARKER) {
            KVLOG_ERROR("Ask retrans invalid packet:%d!", s);
            allSent = false;
            continue;
        }
        if (FecEncode_SendStored(slot.aucPacket, static_cast<int>(slot.unLen), context) != 0) allSent = false;
        // m_ullResent counts attempts, failed sends included.
        m_ullResent.fetch_add(1, std::memory_order_relaxed);
    }
    if (allSent) KVLOG_DEBUG("Retrans rtp packet(%d %d) to remote success!", req.usFirst, req.usLast);
}

// Drops a request whose unReqNo matches a valid record among the last FEC_REQUEST_RING seen, then
// remembers the new one. Type 1 triggers a key-frame request at once. Type 0 is queued for
// ServeOneRequest on the encode path, and it is served only if the record carries unValid == 1.
// Any other type is logged.
void CKvFecEncProcess::FecEncode_RequestIntake(const T_NackRequestRecord& record) {
    if (!m_ptNackRequestFromRemote || !m_ptNackRequestRecv) return;
    for (int i = 0; i < FEC_REQUEST_RING; ++i) {
        const T_NackRequestRecord& seen = m_ptNackRequestRecv[i];
        if (seen.unValid && seen.unReqNo == record.unReqNo) return;  // a repeat of the same request
    }
    m_ptNackRequestRecv[m_nRecentWrite] = record;
    m_nRecentWrite = (m_nRecentWrite + 1) % FEC_REQUEST_RING;
    if (record.unType == 1) {
        FecEncode_OnRemoteKeyFrameRequest();
        KVLOG_DEBUG("Recv remote idr request!");
    } else if (record.unType == 0) {
        CKvMutex guard(&m_requestLock);
        m_ptNackRequestFromRemote[m_nRequestWrite] = record;
        m_nRequestWrite = (m_nRequestWrite + 1) % FEC_REQUEST_RING;
        ++m_nRequestPending;
        ++m_nRequestReceived;
        KVLOG_DEBUG("Recv remote retrans request[%d %d], now has:%d req, write pos:%d!", record.usFirst, record.usLast,
                    m_nRequestPending.load(), m_nRequestWrite);
    } else {
        KVLOG_ERROR("Recv remote nack request with invalid type:%d!", static_cast<int>(record.unType));
    }
}

#include "KvFecDecProcess.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KvLog.h"
#include "KvVanderEnc.h"

namespace {

// The encoder's redundancy is a percentage of at most 100.
constexpr int kMaxRedundancyPercent = 100;

bool IsParity(const PacketBuffer* p) { return p->payloadType == RTP_PT_FEC || p->payloadType == RTP_PT_FEC + 100; }
bool IsReport(const PacketBuffer* p) {
    return p->payloadType == RTP_PT_REPORT || p->payloadType == RTP_PT_REPORT_RESENT;
}

uint16_t Be16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
uint32_t Be32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}

// The group number after g: 1..255, then 1 again.
uint8_t NextGroup(uint8_t g) { return g == 255 ? 1 : static_cast<uint8_t>(g + 1); }

// Group numbers strictly between from and to, going forward in 1..255.
int GroupsSkipped(uint8_t from, uint8_t to) {
    if (to == 0) return 0;
    return (to - from + 255) % 255 - 1;
}

void CaptureImage(const PacketBuffer* p, T_FecPacketImage* img) {
    std::memcpy(img->aucHeaderRoom, p->data, KV_PACKET_HEADER_ROOM);
    img->payloadLen = p->payloadLen;
    img->headerLen = p->headerLen;
    img->payloadLen16 = p->payloadLen16;
    img->seq = p->seq;
    img->timestamp = p->timestamp;
    img->payloadType = p->payloadType;
    img->marker = p->marker;
    img->fecGroup = p->fecGroup;
    img->fecGroupSize = p->fecGroupSize;
    img->fecPos = p->fecPos;
}

void RestoreImage(PacketBuffer* p, const T_FecPacketImage& img) {
    std::memcpy(p->data, img.aucHeaderRoom, KV_PACKET_HEADER_ROOM);
    p->payloadLen = img.payloadLen;
    p->headerLen = img.headerLen;
    p->payloadLen16 = img.payloadLen16;
    p->seq = img.seq;
    p->timestamp = img.timestamp;
    p->payloadType = img.payloadType;
    p->marker = img.marker;
    p->fecGroup = img.fecGroup;
    p->fecGroupSize = img.fecGroupSize;
    p->fecPos = img.fecPos;
}

}  // namespace

CKvFecDecProcess::CKvFecDecProcess() { std::memcpy(m_aucWatermark, kFecWatermark, FEC_WATERMARK_LEN); }

CKvFecDecProcess::~CKvFecDecProcess() {
    if (m_ptGroup) ReleaseAll();
    delete m_ptGroup;
    VanderDec_Free(m_ptVanderDec);
}

int CKvFecDecProcess::FecDecode_CreateNew() {
    std::memcpy(m_aucWatermark, kFecWatermark, FEC_WATERMARK_LEN);
    m_nWatermarkLen = FEC_WATERMARK_LEN;
    if (!m_ptGroup) m_ptGroup = new (std::nothrow) T_FecDecGroup;
    if (!m_ptVanderDec) m_ptVanderDec = VanderDec_CreateNew();
    if (!m_ptGroup || !m_ptVanderDec) {
        KVLOG_ERROR("calloc return null when FecDecode_CreateNew!");
        return -1;
    }
    m_ucEnabled = 1;
    return 0;
}

int CKvFecDecProcess::FecDecode_Start() {
    T_FecDecGroup* g = m_ptGroup;
    if (!g) return -1;
    if (g->bStarted) return 0;
    ReleaseAll();
    g->bStarted = true;
    g->bFirst = true;
    g->ucGroupNo = 0;
    g->ucK = g->ucM = 0;
    g->ucDataRecv = g->ucParityRecv = 0;
    g->ucLastPassed = 0;
    g->bRecover = g->bPos0Seen = g->bPrepared = g->bFlushed = g->bPos0Passed = false;
    g->nBlockSize = 0;
    m_ucLastParityCount = 0;
    m_nRedundancyFloor = -1;
    m_nFloorK = m_nFloorM = 0;
    m_ullHandedOn = 0;
    m_ullLost = 0;
    m_ucEnabled = 1;
    return 0;
}

int CKvFecDecProcess::FecDecode_Stop() {
    if (!m_ptGroup) return -1;
    m_ptGroup->bStarted = false;
    ReleaseAll();
    return 0;
}

void CKvFecDecProcess::FecDecode_Disable() { m_ucEnabled = 0; }

int CKvFecDecProcess::FecDecode_SetParam(int type) {
    KVLOG_DEBUG("FEC Set Param type=%d", type);
    return 0;
}

int CKvFecDecProcess::FecDecode_GetParam(int type) {
    KVLOG_DEBUG("FEC Get Param type=%d", type);
    return 0;
}

void CKvFecDecProcess::FecDecode_Statistics(uint64_t* handedOn, uint64_t* total) const {
    const uint64_t out = m_ullHandedOn.load();
    const uint64_t all = out + m_ullLost.load();
    if (handedOn) *handedOn = out;
    if (total) *total = all == 0 ? 1 : all;
}

bool CKvFecDecProcess::FecDecode_GroupParams(int* k, int* parityCount) const {
    if (!m_ptGroup || m_ptGroup->bFirst) return false;
    if (k) *k = m_ptGroup->ucK;
    if (parityCount) *parityCount = m_ucLastParityCount;
    return true;
}

bool CKvFecDecProcess::ValidFecBytes(const PacketBuffer* p, bool logInvalid) const {
    if (p->fecGroupSize == 0 || p->fecGroupSize > MAX_GROUP_SIZE || p->fecPos >= p->fecGroupSize) {
        if (logInvalid)
            KVLOG_ERROR("FEC Dec recv invalid packet with group size:%d group pos:%d!", p->fecGroupSize, p->fecPos);
        return false;
    }
    return true;
}

void CKvFecDecProcess::CountLost(uint64_t count) {
    m_ullLost += count;
    FecDecode_OnLoss();
}

void CKvFecDecProcess::FecDecode_Put(PacketBuffer* p) {
    if (!p) return;
    T_FecDecGroup* g = m_ptGroup;
    if (!g || !g->bStarted || !m_ucEnabled || p->payloadLen == 0 || IsReport(p)) {
        // Packets come in sequence order, so a report numbered after the held
        // group's last packet means the group has all it will ever get; it
        // goes on now (with its holes) rather than at the next group, which
        // at the end of a stream or before a pause of the sender never comes.
        uint16_t end = 0;
        if (g && g->bStarted && m_ucEnabled && !g->bFirst && !g->bFlushed && GroupEnd(&end) && SeqAfter(p->seq, end))
            CloseGroup(p->seq);
        FecDecode_Output(p);
        return;
    }
    // A buffer outside the receive pool's layout cannot be a received packet.
    if (!ValidFecBytes(p, true) || p->capacity < KV_PACKET_CAPACITY || p->headerLen > KV_PACKET_HEADER_ROOM ||
        p->payloadLen > p->capacity) {
        FecDecode_Output(p);
        return;
    }
    const bool parity = IsParity(p);

    if (g->bFirst) {
        if (p->fecPos != 0) {
            FecDecode_Output(p);
            return;
        }
        g->bFirst = false;
    } else if (p->fecGroup == g->ucGroupNo) {
        // A packet of the current group.
        if (g->bFlushed) {
            // The group was handed on already: late packets pass through.
            FecDecode_Output(p);
            return;
        }
        if (parity) {
            m_ucLastParityCount = p->fecGroupSize;
            NoteParityCount(g->ucK, p->fecGroupSize);
            if (g->ucK > 0 && g->ucLastPassed == g->ucK - 1) {
                FecDecode_Output(p);
                return;
            }
        }
        if (Store(p) == Stored::Duplicate) return;
        if (!g->bRecover) {
            if (!parity) {
                FecDecode_Output(p);
                g->ucLastPassed = p->fecPos;
                if (p->fecPos == 0) g->bPos0Passed = true;
            }
        } else {
            TryRecover();
        }
        return;
    } else {
        // A packet of another group: close the current one.
        const int k = g->ucK;
        if (!g->bFlushed) CountUnrecovered(p->seq);
        if (p->fecGroup != NextGroup(g->ucGroupNo) && g->ucGroupNo != 0) {
            if (k != 8)
                KVLOG_ERROR("FEC GroupNo(GroupSize=%d) Changed UnNormal Last=%d, Now=%d(seq:%d)", k, g->ucGroupNo,
                            p->fecGroup, p->seq);
            const int skipped = GroupsSkipped(g->ucGroupNo, p->fecGroup);
            if (skipped > 0) CountLost(static_cast<uint64_t>(k) * skipped);
        }
        Flush();
    }

    OpenGroup(p);
    if (Store(p) == Stored::Duplicate) return;
    if (!parity && g->bPos0Seen && !g->bRecover) {
        FecDecode_Output(p);
        g->ucLastPassed = p->fecPos;
        if (p->fecPos == 0) g->bPos0Passed = true;
    } else if (g->bRecover) {
        // The opening packet may already complete what the group needs.
        TryRecover();
    }
}

// Counts what the current group could not rebuild, as it is closed.
void CKvFecDecProcess::CountUnrecovered(uint16_t currentSeq) {
    T_FecDecGroup* g = m_ptGroup;
    const int k = g->ucK;
    if (g->bRecover && g->ucDataRecv + g->ucParityRecv < k) {
        if (k != 8)
            KVLOG_ERROR("Packet Lost....FEC Can not Recovery, Recv Data =%d Parity =%d GroupSize=%d, curr seq:%d",
                        g->ucDataRecv, g->ucParityRecv, k, currentSeq);
        CountLost(static_cast<uint64_t>(k - g->ucDataRecv));
    }
}

void CKvFecDecProcess::CloseGroup(uint16_t currentSeq) {
    CountUnrecovered(currentSeq);
    Flush();
}

// a is after b in 16-bit sequence order.
bool CKvFecDecProcess::SeqAfter(uint16_t a, uint16_t b) {
    const uint16_t d = static_cast<uint16_t>(a - b);
    return d != 0 && d < 0x8000;
}

// The number of the group's last packet (its last parity packet), from the
// packets it holds: position 0 lies at a media packet's number minus its
// position, and the parity packets follow the k media packets. Until a parity
// packet tells their count, as many as k (or as the last group had, if more)
// are allowed for, since the sender may raise its redundancy from one group
// to the next. The latest answer among the held packets counts. Asked only
// when a report arrives, so nothing is added per packet.
bool CKvFecDecProcess::GroupEnd(uint16_t* end) const {
    const T_FecDecGroup* g = m_ptGroup;
    const int k = g->ucK;
    if (k == 0) return false;
    const int m = g->ucM ? g->ucM : std::max<int>(k, m_ucLastParityCount);
    bool found = false;
    auto consider = [&](uint16_t candidate) {
        if (!found || SeqAfter(candidate, *end)) *end = candidate;
        found = true;
    };
    for (int i = 0; i < k; ++i) {
        const T_VanderPacket& slot = g->atData[i];
        if (slot.bPresent && slot.pBuf) consider(static_cast<uint16_t>(slot.pBuf->seq - i + k + m - 1));
    }
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        const T_VanderPacket& slot = g->atParity[i];
        if (slot.bPresent && slot.pBuf) consider(static_cast<uint16_t>(slot.pBuf->seq - i + m - 1));
    }
    return found;
}

void CKvFecDecProcess::OpenGroup(const PacketBuffer* p) {
    T_FecDecGroup* g = m_ptGroup;
    ReleaseAll();
    g->ucGroupNo = p->fecGroup;
    g->ucK = g->ucM = 0;
    g->ucDataRecv = g->ucParityRecv = 0;
    g->ucLastPassed = 0;
    g->bRecover = !IsParity(p) && p->fecPos > 0;
    g->bPos0Seen = false;
    g->bPos0Passed = false;
    g->bPrepared = false;
    g->bFlushed = false;
    g->nBlockSize = 0;
}

CKvFecDecProcess::Stored CKvFecDecProcess::Store(PacketBuffer* p) {
    return IsParity(p) ? StoreParity(p) : StoreMedia(p);
}

CKvFecDecProcess::Stored CKvFecDecProcess::StoreMedia(PacketBuffer* p) {
    T_FecDecGroup* g = m_ptGroup;
    const int pos = p->fecPos;
    T_VanderPacket& slot = g->atData[pos];
    if (slot.bPresent) return Stored::Duplicate;
    if (slot.pBuf) {
        // A buffer taken for rebuilding this position: the packet came after all.
        slot.pBuf->Release();
        slot = T_VanderPacket{};
    }
    g->ucK = p->fecGroupSize;
    ++g->ucDataRecv;
    if (pos > 0) {
        if (!g->bRecover && pos != g->ucLastPassed + 1) g->bRecover = true;
    } else {
        g->bPos0Seen = true;
        // Position 0 arriving after later positions of its group (reordered or
        // resent) leaves the group held: handing it on alone and then the
        // later ones as they come would lose those already stored.
        if (g->ucDataRecv == 1) g->bRecover = false;
    }
    slot.pData = p->Header();
    slot.nLen = static_cast<int>(p->headerLen + p->payloadLen);
    if (p->payloadLen < MAX_FEC_SRC_PKT_LEN) {
        std::memcpy(p->Payload() + p->payloadLen, m_aucWatermark, m_nWatermarkLen);
        slot.nLen += m_nWatermarkLen;
    } else {
        KVLOG_ERROR("FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", g->nBlockSize,
                    MAX_FEC_SRC_PKT_LEN);
    }
    slot.bPresent = 1;
    slot.pBuf = p;
    // The unit is the packet as first sent: a resent copy carries its payload
    // type raised by 100, which the parity did not see.
    T_FecPacketImage& img = g->atArrival[pos];
    CaptureImage(p, &img);
    if (p->headerLen >= 2) {
        uint8_t& b1 = img.aucHeaderRoom[KV_PACKET_HEADER_ROOM - p->headerLen + 1];
        if ((b1 & 0x7F) >= 101) b1 = static_cast<uint8_t>((b1 & 0x80) | ((b1 & 0x7F) - 100));
    }
    g->abSaved[pos] = false;
    p->AddRef();
    return Stored::Yes;
}

CKvFecDecProcess::Stored CKvFecDecProcess::StoreParity(PacketBuffer* p) {
    T_FecDecGroup* g = m_ptGroup;
    const int index = p->fecPos;
    g->ucM = p->fecGroupSize;
    if (g->ucParityRecv == 0) {
        // The first parity packet of the group: its header.
        if (p->payloadLen < FEC_PARITY_HEADER_LEN) return Stored::No;
        const uint8_t* h = p->Payload();
        const int k = h[6];
        if (k == 0 || k > MAX_GROUP_SIZE) {
            KVLOG_ERROR("FEC Dec recv invalid packet with group size:%d group pos:%d!", k, index);
            return Stored::No;
        }
        g->nBlockSize = Be16(h);
        g->ucK = static_cast<uint8_t>(k);
        if (g->ucDataRecv > 0 && g->ucDataRecv >= k) return Stored::No;  // complete
        if (g->ucDataRecv == 0 && p->fecGroupSize < k) {
            g->bRecover = false;
            return Stored::No;
        }
        g->bRecover = true;
    }
    if (g->nBlockSize >= MAX_FEC_SRC_PKT_LEN) {
        KVLOG_ERROR("FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", g->nBlockSize,
                    MAX_FEC_SRC_PKT_LEN);
        return Stored::No;
    }
    T_VanderPacket& slot = g->atParity[index];
    if (slot.pBuf) return Stored::Duplicate;
    slot.pData = p->Payload() + g->nParityHeaderLen;
    slot.nLen = g->nBlockSize;
    slot.bPresent = 1;
    slot.pBuf = p;
    ++g->ucParityRecv;
    p->AddRef();
    return Stored::Yes;
}

void CKvFecDecProcess::TryRecover() {
    T_FecDecGroup* g = m_ptGroup;
    // Every media packet is in (the missing ones came back as retransmissions):
    // nothing is left to rebuild, so the group goes on now rather than when a
    // parity packet or the next group arrives, which at the end of a stream,
    // or before a pause of the sender, may be never.
    if (g->ucK > 0 && g->ucDataRecv >= g->ucK) {
        g->bRecover = false;
        Flush();
        return;
    }
    if (g->ucParityRecv < 1 || g->ucDataRecv + g->ucParityRecv < g->ucK) return;
    if (!Prepare()) return;
    if (vandermonde_decode(m_ptVanderDec, g->atData, g->atParity, g->ucK, g->ucM, g->nBlockSize) != 0) return;
    g->bRecover = false;
    if (g->ucDataRecv == 0) g->ucDataRecv = g->ucK;
    Flush();
}

bool CKvFecDecProcess::Prepare() {
    T_FecDecGroup* g = m_ptGroup;
    const int k = g->ucK;
    for (int i = 0; i < k; ++i) {
        T_VanderPacket& slot = g->atData[i];
        if (slot.bPresent || slot.pBuf) continue;
        PacketBuffer* buf = FecDecode_NewBuffer();
        if (buf && buf->capacity < KV_PACKET_CAPACITY) {  // too small to hold a unit
            buf->Release();
            buf = nullptr;
        }
        if (!buf) {
            KVLOG_ERROR("Fec Dec No enough packet buffer for RecoverParity!");
            return false;
        }
        buf->payloadLen = static_cast<uint32_t>(g->nBlockSize);
        buf->payloadLen16 = static_cast<uint16_t>(g->nBlockSize);
        slot.pData = buf->data;
        slot.nLen = g->nBlockSize;
        slot.bPresent = 0;
        slot.pBuf = buf;
    }
    if (!g->bPrepared) {
        for (int i = 0; i < k; ++i) {
            T_VanderPacket& slot = g->atData[i];
            if (!slot.bPresent) continue;
            CaptureImage(slot.pBuf, &g->atCurrent[i]);
            g->abSaved[i] = true;
            RestoreImage(slot.pBuf, g->atArrival[i]);
        }
        g->bPrepared = true;
    }
    return true;
}

void CKvFecDecProcess::Flush() {
    T_FecDecGroup* g = m_ptGroup;
    if (g->bFlushed) return;
    const int k = g->ucK;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        T_VanderPacket& slot = g->atData[i];
        PacketBuffer* buf = slot.pBuf;
        if (!buf) continue;
        if (slot.bPresent && g->abSaved[i]) RestoreImage(buf, g->atCurrent[i]);
        // Position 0 counts as handed on only when it really was: in a group
        // opened by a later position it may arrive late (reordered or resent)
        // and must still go on here.
        const bool handedOn = i == 0 ? g->bPos0Passed : i <= g->ucLastPassed;
        if (i < k && !handedOn) {
            if (slot.bPresent)
                FecDecode_Output(buf);
            else if (!g->bRecover && RebuildPacket(i, buf))
                FecDecode_Output(buf);
        }
        buf->Release();
        slot = T_VanderPacket{};
        g->abSaved[i] = false;
    }
    g->ucLastPassed = static_cast<uint8_t>(k > 0 ? k - 1 : 0);
    for (T_VanderPacket& slot : g->atParity) {
        if (!slot.pBuf) continue;
        if (slot.bPresent) FecDecode_Output(slot.pBuf);
        slot.pBuf->Release();
        slot = T_VanderPacket{};
    }
    g->ucDataRecv = 0;
    g->ucParityRecv = 0;
    g->bFlushed = true;
}

// Turns the rebuilt unit at the start of buf's data area back into a packet
// whose payload lies where received payloads lie.
bool CKvFecDecProcess::RebuildPacket(int pos, PacketBuffer* buf) {
    T_FecDecGroup* g = m_ptGroup;
    uint8_t* u = buf->data;
    const int len = g->nBlockSize;
    const int csrc = u[0] & 0x0F;
    const int extAt = 12 + 4 * csrc;
    const int exten = (u[0] & 0x10) && extAt + 4 <= len ? Be16(u + extAt) : 0;
    if (exten != RTP_EXT_FEC) {
        KVLOG_ERROR("Recover data error, exten =%d, not 18!\n", exten);
        return false;
    }
    const int extWords = Be16(u + extAt + 2);
    const int headerLen = extAt + 4 + 4 * extWords;
    const uint8_t* fec = u + extAt + 4;
    if (fec[0] != g->ucGroupNo || fec[1] != g->ucK || fec[2] != pos) {
        KVLOG_ERROR("Recover data error, group = %d(%d), size = %d(%d), pos = %d(%d)", fec[0], g->ucGroupNo, fec[1],
                    g->ucK, fec[2], pos);
        return false;
    }
    if (extWords < 1 || headerLen > static_cast<int>(KV_PACKET_HEADER_ROOM)) {
        KVLOG_ERROR("Recover data error, header length %d invalid!", headerLen);
        return false;
    }
    // The true end of the unit: the first watermark after the header.
    // memchr finds the candidates (bytes equal to the watermark's first).
    int trueLen = -1;
    for (int at = headerLen; at + m_nWatermarkLen <= len;) {
        const auto* hit = static_cast<const uint8_t*>(
            std::memchr(u + at, m_aucWatermark[0], static_cast<size_t>(len - m_nWatermarkLen - at + 1)));
        if (!hit) break;
        at = static_cast<int>(hit - u);
        if (std::memcmp(u + at, m_aucWatermark, m_nWatermarkLen) == 0) {
            trueLen = at;
            break;
        }
        ++at;
    }
    if (trueLen < 0) {
        KVLOG_ERROR("Fec Recover data error, not find watermark ");
        return false;
    }
    uint8_t* header = buf->data + KV_PACKET_HEADER_ROOM - headerLen;
    std::memmove(header, u, static_cast<size_t>(trueLen));
    buf->headerLen = static_cast<uint32_t>(headerLen);
    buf->payloadLen = static_cast<uint32_t>(trueLen - headerLen);
    buf->payloadLen16 = static_cast<uint16_t>(trueLen - headerLen);
    buf->seq = Be16(header + 2);
    buf->timestamp = Be32(header + 4);
    const uint8_t pt = header[1] & 0x7F;
    buf->payloadType = pt >= 101 ? static_cast<uint8_t>(pt - 100) : pt;
    buf->marker = header[1] >> 7;
    buf->fecGroup = header[extAt + 4];
    buf->fecGroupSize = header[extAt + 5];
    buf->fecPos = header[extAt + 6];
    return true;
}

void CKvFecDecProcess::ReleaseAll() {
    T_FecDecGroup* g = m_ptGroup;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        T_VanderPacket& slot = g->atData[i];
        if (slot.pBuf) {
            if (slot.bPresent && g->abSaved[i]) RestoreImage(slot.pBuf, g->atCurrent[i]);
            slot.pBuf->Release();
        }
        slot = T_VanderPacket{};
        g->abSaved[i] = false;
        if (g->atParity[i].pBuf) g->atParity[i].pBuf->Release();
        g->atParity[i] = T_VanderPacket{};
    }
    g->ucDataRecv = 0;
    g->ucParityRecv = 0;
    g->bPrepared = false;
}

int CKvFecDecProcess::FecDecode_GapCheck(const PacketBuffer* p) {
    const T_FecDecGroup* g = m_ptGroup;
    if (!p || !g || !g->bStarted || !m_ucEnabled) return 1;
    if (IsReport(p)) return 1;
    if (!ValidFecBytes(p, true)) return 1;
    const int k = g->ucK;
    if (!IsParity(p) && p->fecPos == 0 && p->fecGroup == NextGroup(g->ucGroupNo) &&
        g->ucDataRecv + g->ucParityRecv >= k)
        return 0;
    if (IsParity(p) && p->fecGroup == g->ucGroupNo && k > 0 && g->ucLastPassed == k - 1) return 0;
    return 1;
}

void CKvFecDecProcess::NoteParityCount(int k, int m) {
    if (k <= 0 || m <= 0 || (k == m_nFloorK && m == m_nFloorM)) return;
    m_nFloorK = k;
    m_nFloorM = m;
    m_nRedundancyFloor = -1;
    for (int r = 0; r <= kMaxRedundancyPercent; ++r) {
        if (vandermonde_parity_count(k, r) == m) {
            m_nRedundancyFloor = r;
            break;
        }
    }
}

int CKvFecDecProcess::ExpectedParityCount(int k) const {
    if (m_nRedundancyFloor < 0 || k <= 0) return m_ucLastParityCount;
    return vandermonde_parity_count(k, m_nRedundancyFloor);
}

int CKvFecDecProcess::FecDecode_cannotRecover(const PacketBuffer* p) {
    const T_FecDecGroup* g = m_ptGroup;
    if (!p || !g || !g->bStarted || !m_ucEnabled) return 1;
    if (IsReport(p)) return 1;
    if (!ValidFecBytes(p, true)) return 0;
    const int k = g->ucK;
    const int count = ExpectedParityCount(k);
    const int dataRecv = g->ucDataRecv;
    const int parityRecv = g->ucParityRecv;
    const bool parity = IsParity(p);
    if (p->fecGroup != g->ucGroupNo) {
        if (p->fecGroup == NextGroup(g->ucGroupNo)) {
            if (dataRecv + parityRecv < k) return 1;
            if (parity && (count < k || p->fecPos != 0)) return 1;
            // The next group's packets before this one are lost: its own
            // parity count (from its size) tells whether they can be rebuilt.
            const int nextCount = ExpectedParityCount(p->fecGroupSize);
            if (!parity && p->fecPos >= nextCount && nextCount != 0) return 1;
            return 0;
        }
        return g->ucGroupNo == 0 ? 0 : 1;
    }
    if (!parity) {
        const int d = p->fecPos - dataRecv;
        if (d > k) {
            KVLOG_ERROR("FecDecode_cannotRecover failed, curr Meida packet pos:%d, recv:%d media packet!\n", p->fecPos,
                        dataRecv);
            return 0;
        }
        return (d >= count && count != 0) ? 1 : 0;
    }
    const int d1 = k - dataRecv;
    const int d2 = p->fecPos - parityRecv;
    if (d1 > k) {
        KVLOG_ERROR("FecDecode_cannotRecover failed, %d-%d!\n", k, dataRecv);
        return 0;
    }
    if (count == 0) return 0;
    if (d2 > count) {
        KVLOG_ERROR("FecDecode_cannotRecover failed, %d-%d!\n", d2, count);
        return 0;
    }
    if (d1 + d2 >= count) {
        if (d1 + d2 == count && p->fecPos == count - 1) return 0;
        return 1;
    }
    return 0;
}

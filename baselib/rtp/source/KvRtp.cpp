/*
 * Parses and builds RTP datagrams for one CKvRtp endpoint and moves packet data between the
 * network and pooled PacketBuffers. The constructor seeds the endpoint's random source from
 * wall-clock seconds. MDrtpOpen creates the handle, draws the sender identity and stores the send
 * hook, so it must run before MDrtpBuildSend, which fails without them. Outgoing packets go from
 * SendRtpPacket through MDrtpBuildSend, which writes the header into the buffer's header room and
 * hands header plus payload to the hook. Incoming datagrams go from InputRtpData through
 * MDrtpParse into a pooled buffer and then to CKvQos.
 */
#include "KvRtp.h"

#include <cstring>
#include <new>

#include "KvClock.h"
#include "KvLog.h"
#include "KvQos.h"

namespace {

// A null clock falls back to kv::CurrentClock(), so callers may pass nullptr everywhere.
kv::Clock& ClockOf(kv::Clock* clock) { return clock ? *clock : kv::CurrentClock(); }

// Only whole seconds are kept, truncated to 32 bits; the millisecond part is read and dropped.
uint32_t WallSeconds(kv::Clock* clock) {
    int64_t seconds = 0;
    int ms = 0;
    ClockOf(clock).WallTime(&seconds, &ms);
    return static_cast<uint32_t>(seconds);
}

}  // namespace

CKvRtp::CKvRtp(uint32_t payloadType, kv::Clock* clock) : m_unPayloadType(payloadType) {
    // The seed depends only on wall seconds, so the SSRC drawn later in MDrtpOpen is derived from
    // the construction second.
    m_random.Seed(WallSeconds(clock));
}

CKvRtp::~CKvRtp() = default;

// Six payload types pass: FEC, report and this endpoint's own type, plus each of those raised by
// the retransmission offset.
bool CKvRtp::Accepts(uint8_t pt) const {
    const uint32_t own = m_unPayloadType;
    return pt == KV_RTP_PT_FEC || pt == KV_RTP_PT_REPORT || pt == own ||
           pt == KV_RTP_PT_FEC + KV_RTP_PT_RETRANS_OFFSET || pt == KV_RTP_PT_REPORT + KV_RTP_PT_RETRANS_OFFSET ||
           pt == own + KV_RTP_PT_RETRANS_OFFSET;
}

// Returns 0 or -1. A second call keeps the existing handle but draws a new SSRC and replaces the
// hook and user pointer.
int MDrtpOpen(CKvRtp* rtp, void* user, KvRtpSendHook hook) {
    if (!rtp) {
        KVLOG_ERROR("Point is NULL!\n");
        KVLOG_ERROR("MDrtpOpen failed!");
        return -1;
    }
    if (!rtp->m_hRTP) {
        rtp->m_hRTP.reset(new (std::nothrow) KvRtpHandle);
        if (!rtp->m_hRTP) {
            KVLOG_ERROR("Point is NULL!\n");
            KVLOG_ERROR("MDrtpOpen failed!");
            return -1;
        }
    }
    // A 15-bit sender identity, like the C library's rand().
    rtp->m_hRTP->ssrc = (rtp->m_random.Next() >> 16) & 0x7fff;
    rtp->m_pSendHook = hook;
    rtp->m_pSendUser = user;
    return 0;
}

// Returns 0 and fills out, or -1. extData and csrcList in out point into datagram, so they stay
// valid only while the caller's buffer does.
int MDrtpParse(CKvRtp* rtp, uint8_t* datagram, int length, KvRtpParam* out) {
    if (!datagram || !out || !rtp) {
        KVLOG_ERROR("Point is NULL! buf:%p p:%p", static_cast<void*>(datagram), static_cast<void*>(out));
        return -1;
    }
    // The check is strict, so a datagram exactly one fixed header long is rejected before any
    // field is read.
    if (length <= static_cast<int>(KV_RTP_FIXED_HEADER_LEN)) {
        KVLOG_WARN("Recv invalid rtp packet with invalid len:%d", length);
        return -1;
    }
    const uint8_t b0 = datagram[0];
    const uint8_t b1 = datagram[1];
    // Version is the top two bits, padding bit 5, extension bit 4 and CSRC count the low four bits
    // of the first byte.
    const int version = b0 >> 6;
    const int padding = (b0 >> 5) & 1;
    const uint8_t pt = b1 & 0x7f;
    if (!rtp->Accepts(pt) || version != 2 || padding != 0) {
        KVLOG_WARN("Recv invalid rtp packet!!! payload:%d  pHead->v:%d", pt, version);
        return -1;
    }
    // length is above the fixed header size here, so it is positive and the cast keeps its value.
    const uint32_t len = static_cast<uint32_t>(length);
    out->timestamp = KvRtp_Get32(datagram + 4);
    out->marker = b1 >> 7;
    out->payloadType = pt;
    out->ssrc = KvRtp_Get32(datagram + 8);
    out->seq = KvRtp_Get16(datagram + 2);
    out->len = len;
    out->headerSize = KV_RTP_FIXED_HEADER_LEN;
    out->csrcCount = b0 & 0x0f;
    // Optional fields are reset so nothing from an earlier use of out survives when the packet
    // lacks them.
    out->csrcList = nullptr;
    out->extId = 0;
    out->extLen = 0;
    out->extData = nullptr;

    // The header size grows with the CSRC list and the extension; every step
    // is checked against the datagram before anything behind it is touched,
    // and the whole header must fit the header room of a packet buffer.
    if (out->csrcCount != 0) {
        // Each CSRC takes 4 bytes; with a count of 3 the list ends 12 bytes past the fixed header.
        const uint32_t listEnd = out->headerSize + 4 * out->csrcCount;
        if (listEnd > len) {
            KVLOG_WARN("Recv invalid rtp packet with header len:%u, len:%u", listEnd, len);
            return -1;
        }
        out->csrcList = datagram + out->headerSize;
        // Each entry is overwritten in place with the value KvRtp_Get32 reads from it, so the
        // caller's datagram is changed by parsing.
        for (uint32_t i = 0; i < out->csrcCount; ++i) {
            uint8_t* w = out->csrcList + 4 * i;
            const uint32_t host = KvRtp_Get32(w);
            std::memcpy(w, &host, 4);
        }
        out->headerSize = listEnd;
    }
    if (b0 & 0x10) {
        // Only the 4-byte extension header is checked here; its body is covered by the final size
        // check below.
        if (out->headerSize + 4 > len) {
            KVLOG_WARN("Recv invalid rtp packet with header len:%u, len:%u", out->headerSize + 4, len);
            return -1;
        }
        out->extId = KvRtp_Get16(datagram + out->headerSize);
        out->extLen = KvRtp_Get16(datagram + out->headerSize + 2);
        out->extData = datagram + out->headerSize + 4;
        // extLen counts 32-bit words, so an extension with extLen 1 adds 4 + 4 = 8 bytes to the
        // header.
        out->headerSize += 4 * uint32_t{out->extLen} + 4;
    }
    // headerSize may equal len, so a header-only packet passes here; InputRtpData later drops its
    // empty payload.
    if (out->headerSize > len || out->headerSize > KV_PACKET_HEADER_ROOM) {
        KVLOG_WARN("Recv invalid rtp packet with header len:%u, len:%u", out->headerSize, len);
        return -1;
    }
    return 0;
}

// The payload of totalLength bytes must already sit at packet->data + KV_PACKET_HEADER_ROOM.
// Returns -1 on any check failure, otherwise the hook's result.
int MDrtpBuildSend(CKvRtp* rtp, const KvRtpParam* param, PacketBuffer* packet, uint32_t totalLength,
                   PacketBuffer* copy, void* user) {
    if (!param) {
        KVLOG_ERROR("m_hRTP=NULL or pInBuf==NULL or p==NULL \n");
        return -1;
    }
    // Counts outside 1..15 become 0, because the count must fit the 4-bit header field.
    const uint32_t csrcCount = (param->csrcCount >= 1 && param->csrcCount <= 15) ? param->csrcCount : 0;
    const bool hasExt = param->extLen != 0;
    const uint32_t headerSize =
        KV_RTP_FIXED_HEADER_LEN + 4 * csrcCount + (hasExt ? 4 * uint32_t{param->extLen} + 4 : 0);
    if (headerSize > MAX_HEADER_LEN) {
        KVLOG_ERROR("(sByte:%d > MAX_HEADER_LEN)", static_cast<int>(headerSize));
        return -1;
    }
    if (!rtp || !rtp->m_hRTP || !packet) {
        KVLOG_ERROR("m_hRTP=NULL or pInBuf==NULL or p==NULL \n");
        return -1;
    }
    if (totalLength > packet->capacity) {
        KVLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<void*>(packet->Payload()),
                    static_cast<int>(totalLength));
        return -1;
    }

    // The header goes into the header room right in front of the payload, so
    // one send call puts header and payload on the wire without a copy.
    uint8_t* h = packet->data + KV_PACKET_HEADER_ROOM - headerSize;
    // 0x80 sets version 2; padding is never set, which MDrtpParse requires of incoming packets.
    h[0] = static_cast<uint8_t>(0x80 | (hasExt ? 0x10 : 0) | csrcCount);
    h[1] = static_cast<uint8_t>((param->marker ? 0x80 : 0) | (param->payloadType & 0x7f));
    KvRtp_Put16(h + 2, param->seq);
    KvRtp_Put32(h + 4, param->timestamp);
    KvRtp_Put32(h + 8, rtp->m_hRTP->ssrc);
    uint8_t* w = h + KV_RTP_FIXED_HEADER_LEN;
    for (uint32_t i = 0; i < csrcCount; ++i, w += 4) {
        uint32_t host = 0;
        // A null csrcList writes zero identities instead of reading memory.
        if (param->csrcList) std::memcpy(&host, param->csrcList + 4 * i, 4);
        KvRtp_Put32(w, host);
    }
    if (hasExt) {
        KvRtp_Put16(w, param->extId);
        KvRtp_Put16(w + 2, param->extLen);
        const uint32_t extBytes = 4 * uint32_t{param->extLen};
        // A null extData still yields a well-formed extension, filled with zeros.
        if (param->extData)
            std::memcpy(w + 4, param->extData, extBytes);
        else
            std::memset(w + 4, 0, extBytes);
    }

    const uint32_t wireLength = headerSize + totalLength;
    if (copy) {
        // The copy's room is measured as header room plus capacity, and header and payload are
        // copied to the start of copy->data.
        if (wireLength > KV_PACKET_HEADER_ROOM + copy->capacity) {
            KVLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<void*>(copy->data),
                        static_cast<int>(wireLength));
            return -1;
        }
        std::memcpy(copy->data, h, wireLength);
    }
    // The hook is checked after the copy, so copy is already filled even when this call returns
    // -1.
    if (!rtp->m_pSendHook) {
        KVLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<void*>(h), static_cast<int>(wireLength));
        return -1;
    }
    return rtp->m_pSendHook(static_cast<int>(wireLength), h, user);
}

int SendRtpPacket(CKvRtp* rtp, KvRtpSendRate* rate, PacketBuffer* packet, PacketBuffer* copy, void* user) {
    if (!packet) {
        KVLOG_ERROR("Point is NULL!");
        return -1;
    }
    // One word of FEC data: group, group size, position and a zero pad byte, which makes the
    // header the fixed size plus 8 bytes.
    const uint8_t ext[4] = {packet->fecGroup, packet->fecGroupSize, packet->fecPos, 0};
    KvRtpParam param;
    param.timestamp = packet->timestamp;
    param.marker = packet->marker;
    param.payloadType = packet->payloadType;
    param.seq = packet->seq;
    param.csrcCount = 0;
    param.extId = KV_RTP_FEC_EXTENSION_ID;
    param.extLen = 1;
    param.extData = ext;
    const int sent = MDrtpBuildSend(rtp, &param, packet, packet->payloadLen, copy, user);

    // Bytes are counted even when the send failed. With 51200 bytes over 500 ms, rateKbps = 51200
    // * 8000 / (500 * 1024) = 800.
    if (rate) {
        rate->bytes += packet->payloadLen + KV_RTP_SEND_OVERHEAD;
        const uint32_t elapsedMs = packet->timestamp - rate->clearStamp;
        // The signed cast makes a timestamp behind clearStamp negative, so no update happens;
        // wrap-around of the 32-bit stamps still gives the right difference.
        if (static_cast<int32_t>(elapsedMs) > 400) {
            rate->rateKbps = static_cast<float>(static_cast<double>(rate->bytes) * 8000.0 / (static_cast<double>(elapsedMs) * 1024.0));
            rate->clearStamp = packet->timestamp;
            rate->bytes = 0;
        }
    }
    if (sent < 0) return sent;
    if (copy) {
        // These figures match the header SendRtpPacket always builds, and here payloadLen counts
        // header plus payload.
        copy->headerLen = KV_RTP_FIXED_HEADER_LEN + 8;
        copy->payloadLen = KV_RTP_FIXED_HEADER_LEN + 8 + packet->payloadLen;
        copy->payloadLen16 = static_cast<uint16_t>(copy->payloadLen);
    }
    return 0;
}

// Returns 1 when QoS held the packet, 0 when it was taken or dropped as empty, and -1 on error.
// Every error path releases the pooled buffer.
int InputRtpData(CKvRtp* rtp, PacketBufMan* pool, CKvQos* qos, uint8_t* datagram, int length) {
    if (!rtp || !pool || !qos || !datagram) {
        KVLOG_ERROR("Point is Null, m_hRTP:%p or pInBuf:%p", rtp ? static_cast<void*>(rtp->m_hRTP.get()) : nullptr,
                    static_cast<void*>(datagram));
        return -1;
    }
    PacketBuffer* buf = PacketBufMan_Get(pool);
    if (!buf) {
        KVLOG_ERROR("getFreePacketBuffer failed for Rtp recv!!");
        // QoS still runs when the pool is empty, before the datagram is dropped.
        qos->MDQosProcess();
        return -1;
    }
    KvRtpParam param;
    if (MDrtpParse(rtp, datagram, length, &param) != 0) {
        KVLOG_ERROR("Recv invalid rtp packet, maybe attack!!!!!!!!");
        buf->Release();
        return -1;
    }
    if (param.len < KV_RTP_FIXED_HEADER_LEN || param.len > buf->capacity + KV_RTP_FIXED_HEADER_LEN) {
        buf->Release();
        KVLOG_ERROR("RTP packet invalid, tRtpPara.len:%d, nDataBufSize:%d, headsize:%d", static_cast<int>(param.len),
                    static_cast<int>(buf->capacity), static_cast<int>(KV_RTP_FIXED_HEADER_LEN));
        return -1;
    }
    // The payload always lands at the buffer's payload position, the header
    // right in front of it.
    std::memcpy(buf->data + KV_PACKET_HEADER_ROOM - param.headerSize, datagram, param.len);
    buf->payloadLen = param.len - param.headerSize;
    buf->payloadLen16 = static_cast<uint16_t>(buf->payloadLen);
    // Types at or above 101 have the retransmission offset removed, so a retransmitted packet is
    // stored under its base type.
    buf->payloadType = param.payloadType >= 101 ? static_cast<uint8_t>(param.payloadType - KV_RTP_PT_RETRANS_OFFSET)
                                                : param.payloadType;
    buf->marker = static_cast<uint8_t>(param.marker);
    buf->seq = param.seq;
    buf->timestamp = param.timestamp;
    // The FEC bytes are read only from an extension that really holds them.
    if (param.extId == KV_RTP_FEC_EXTENSION_ID && param.extLen >= 1) {
        // extLen >= 1 means at least 4 extension bytes, and MDrtpParse has already checked that
        // they lie inside the datagram.
        buf->fecGroup = param.extData[0];
        buf->fecGroupSize = param.extData[1];
        buf->fecPos = param.extData[2];
    } else {
        buf->fecGroup = 0;
        buf->fecGroupSize = 0;
        buf->fecPos = 0;
    }
    buf->headerLen = param.headerSize;

    int result = 0;
    if (buf->payloadLen != 0) {
        // After a failed put the buffer still belongs to this function, so it is released here;
        // after a successful put it is left to QoS.
        if (qos->MDPutPacketToQos(buf) != 0)
            buf->Release();
        else if (qos->LastPutHeld())
            result = 1;
        qos->MDQosProcess();
    } else {
        buf->Release();
    }
    return result;
}

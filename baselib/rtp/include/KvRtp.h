#pragma once
// RTP session of a channel: reads and writes the RTP fixed header and its
// header extension, turns a received datagram into a pooled PacketBuffer for
// the reordering stage, and sends outgoing packets through the channel's hook.
//
// Datagram layout (all header fields in network order):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |              timestamp (sender's millisecond tick)            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     SSRC (0..32767)                           |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 CSRC list, CC words (skipped)                 |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |      extension id (18)        |   extension length (1)        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  FEC group    |  group size   |  position     |   reserved    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  payload: one block (little-endian), or FEC parity ...        |
//
// A sent packet always has a 20-byte header. A channel accepts six payload
// types: 16 (parity), 22 (report), its own type, and each of them + 100
// (retransmitted copies, taken back to the plain type on intake).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "KvCommon.h"
#include "KvPacketBufman.h"

namespace kv {
class Clock;
}
class CKvQos;

constexpr uint32_t KV_RTP_FIXED_HEADER_LEN = 12;
constexpr uint32_t MAX_HEADER_LEN = 48;             // RTP header with CSRCs and extension, on send
constexpr uint32_t KV_RTP_MAX_SEND_PAYLOAD = 1404;  // longer payloads are not sent
constexpr uint16_t KV_RTP_FEC_EXTENSION_ID = 18;
constexpr uint32_t KV_RTP_SEND_OVERHEAD = 48;       // bytes added per packet in the send-rate statistic

constexpr uint8_t KV_RTP_PT_AUDIO = 12;
constexpr uint8_t KV_RTP_PT_VIDEO = 14;
constexpr uint8_t KV_RTP_PT_FEC = 16;
constexpr uint8_t KV_RTP_PT_REPORT = 22;
constexpr uint8_t KV_RTP_PT_REQUEST = 24;
constexpr uint8_t KV_RTP_PT_RETRANS_OFFSET = 100;

// Send hook: puts one datagram on the wire. The result is the send result
// (bytes sent, or negative).
typedef int (*KvRtpSendHook)(int length, const uint8_t* bytes, void* user);

// What a parse yields and what a build takes.
struct KvRtpParam {
    uint32_t timestamp = 0;
    uint32_t marker = 0;        // 0 or 1
    uint8_t payloadType = 0;
    uint32_t csrcCount = 0;
    uint8_t* csrcList = nullptr;      // words in host order after a parse
    uint16_t extId = 0;
    uint16_t extLen = 0;              // in 32-bit words
    const uint8_t* extData = nullptr; // extLen words
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t headerSize = 0;          // bytes
    uint32_t len = 0;                 // datagram length
};

// The RTP session handle: the sender identity of the channel.
struct KvRtpHandle {
    uint32_t ssrc = 0;
};

// One per channel; read-only after MDrtpOpen, so parse and build need no lock.
class CKvRtp {
public:
    // `clock` gives the wall-clock seconds that seed the SSRC draw; none means
    // the process-wide clock.
    explicit CKvRtp(uint32_t payloadType, kv::Clock* clock = nullptr);
    virtual ~CKvRtp();
    CKvRtp(const CKvRtp&) = delete;
    CKvRtp& operator=(const CKvRtp&) = delete;

    uint32_t m_unPayloadType;              // the channel's own payload type
    std::unique_ptr<KvRtpHandle> m_hRTP;   // made by MDrtpOpen
    KvRtpSendHook m_pSendHook = nullptr;
    void* m_pSendUser = nullptr;
    KvRandom m_random;                     // seeded with the wall-clock seconds at construction

    // True when `pt` is one of the six values this channel accepts.
    bool Accepts(uint8_t pt) const;
};

// Stores the hook and its user value and makes the session handle with a
// fresh SSRC. 0, or -1.
int MDrtpOpen(CKvRtp* rtp, void* user, KvRtpSendHook hook);

// Header check of a received datagram. CSRC words are converted to host
// order in place. 0, or -1 (logged).
int MDrtpParse(CKvRtp* rtp, uint8_t* datagram, int length, KvRtpParam* out);

// Writes the header described by `param` directly in front of the packet's
// payload, optionally copies the wire packet into `copy`, and calls the send
// hook. Result: the hook's result, or -1.
int MDrtpBuildSend(CKvRtp* rtp, const KvRtpParam* param, PacketBuffer* packet, uint32_t totalLength,
                   PacketBuffer* copy, void* user);

// Send-rate statistic of a channel's output (owned by the channel, touched
// only on its send path).
struct KvRtpSendRate {
    uint32_t bytes = 0;        // since the last clear
    uint32_t clearStamp = 0;   // packet timestamp at the last clear
    float rateKbps = 0.0f;     // kbit/s (1 kbit = 1024 bits)
};

// Output of a channel: header from the packet's fields (FEC extension
// included), build and send, send-rate statistic. When `copy` is given the
// complete wire packet is copied into its data area; its header length then
// holds the header size and its payload length the wire length.
// 0, or a negative failure code.
int SendRtpPacket(CKvRtp* rtp, KvRtpSendRate* rate, PacketBuffer* packet, PacketBuffer* copy, void* user);

// Intake of a channel: one received datagram becomes a PacketBuffer from
// `pool`, handed to the reordering stage, which then runs one step. The
// datagram is the receive thread's buffer; its CSRC words may be rewritten.
// 0 when the datagram went to the stream, 1 when the reordering stage set it
// aside unconfirmed (far from the stream's numbers or of another SSRC: it
// must not count as the peer speaking), or -1 when it was dropped.
int InputRtpData(CKvRtp* rtp, PacketBufMan* pool, CKvQos* qos, uint8_t* datagram, int length);

// Big-endian helpers shared by the transport.
inline uint16_t KvRtp_Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t KvRtp_Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void KvRtp_Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void KvRtp_Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

#pragma once
// Builders for FEC test traffic: packets as the RTP intake leaves them in a
// PacketBuffer, and whole groups with their parity packets as the sender
// makes them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KvFecDecProcess.h"
#include "KvGfKernels.h"
#include "KvPacketBufman.h"
#include "KvVanderMonde.h"

namespace fectest {

struct PacketFields {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint8_t payloadType = 14;  // as written in the RTP header (114: a resent copy)
    uint8_t marker = 0;
    uint8_t group = 0, size = 0, pos = 0;
    std::vector<uint8_t> payload;
};

// The 20-byte RTP header with the FEC extension, as the sender writes it.
inline std::vector<uint8_t> RtpHeader(const PacketFields& s) {
    std::vector<uint8_t> h = {0x90,
                              static_cast<uint8_t>((s.marker << 7) | (s.payloadType & 0x7F)),
                              static_cast<uint8_t>(s.seq >> 8),
                              static_cast<uint8_t>(s.seq),
                              static_cast<uint8_t>(s.timestamp >> 24),
                              static_cast<uint8_t>(s.timestamp >> 16),
                              static_cast<uint8_t>(s.timestamp >> 8),
                              static_cast<uint8_t>(s.timestamp),
                              0, 0, 0x12, 0x34,
                              0x00, 0x12, 0x00, 0x01,
                              s.group, s.size, s.pos, 0};
    return h;
}

// A received packet in a buffer of the pool, fields filled as the intake does.
inline PacketBuffer* MakePacket(PacketBufMan* pool, const PacketFields& s) {
    PacketBuffer* b = PacketBufMan_Get(pool);
    if (!b) return nullptr;
    const std::vector<uint8_t> h = RtpHeader(s);
    std::memcpy(b->Payload() - h.size(), h.data(), h.size());
    if (!s.payload.empty()) std::memcpy(b->Payload(), s.payload.data(), s.payload.size());
    b->headerLen = static_cast<uint32_t>(h.size());
    b->payloadLen = static_cast<uint32_t>(s.payload.size());
    b->payloadLen16 = static_cast<uint16_t>(s.payload.size());
    b->seq = s.seq;
    b->timestamp = s.timestamp;
    b->payloadType = s.payloadType >= 101 ? static_cast<uint8_t>(s.payloadType - 100) : s.payloadType;
    b->marker = s.marker;
    b->fecGroup = s.group;
    b->fecGroupSize = s.size;
    b->fecPos = s.pos;
    return b;
}

// A group of k media packets and m parity packets, in sending order.
struct Group {
    std::vector<PacketFields> media;
    std::vector<PacketFields> parity;
    int blockSize = 0;
};

inline std::vector<std::vector<uint8_t>> Units(const Group& g) {
    std::vector<std::vector<uint8_t>> units;
    for (auto& s : g.media) {
        std::vector<uint8_t> u = RtpHeader(s);
        u.insert(u.end(), s.payload.begin(), s.payload.end());
        u.insert(u.end(), kFecWatermark, kFecWatermark + FEC_WATERMARK_LEN);
        units.push_back(u);
    }
    return units;
}

// Makes the group's m parity packets over the given units (normally Units(g);
// a test may damage a unit first to see what the receiver makes of it).
inline void SetParity(Group& g, std::vector<std::vector<uint8_t>> units, int m, uint16_t firstSeq) {
    const int k = static_cast<int>(units.size());
    g.blockSize = 0;
    for (auto& u : units)
        if (static_cast<int>(u.size()) > g.blockSize) g.blockSize = static_cast<int>(u.size());
    for (auto& u : units) u.resize(g.blockSize, 0);
    std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
    vander_monde_compute_matrix(k, k + m, matrix.data());
    std::vector<std::vector<uint8_t>> par(m, std::vector<uint8_t>(g.blockSize));
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (auto& u : units) in.push_back(u.data());
    for (auto& p : par) out.push_back(p.data());
    kv::gf::DotProduct(g.blockSize, k, m, matrix.data() + k * k, k, in.data(), out.data());
    g.parity.clear();
    const uint8_t groupNo = g.media.front().group;
    for (int j = 0; j < m; ++j) {
        PacketFields s;
        s.seq = static_cast<uint16_t>(firstSeq + k + j);
        s.timestamp = g.media.back().timestamp;
        s.payloadType = RTP_PT_FEC;
        s.group = groupNo;
        s.size = static_cast<uint8_t>(m);
        s.pos = static_cast<uint8_t>(j);
        const uint8_t hi = static_cast<uint8_t>(g.blockSize >> 8), lo = static_cast<uint8_t>(g.blockSize);
        s.payload = {hi, lo, hi, lo, hi, lo, static_cast<uint8_t>(k)};
        s.payload.insert(s.payload.end(), par[j].begin(), par[j].end());
        g.parity.push_back(s);
    }
}

inline Group MakeGroup(uint8_t groupNo, int k, int m, uint16_t firstSeq, const std::vector<int>& payloadLens,
                       unsigned seed) {
    Group g;
    uint32_t rng = seed * 2654435761u + 1;
    for (int i = 0; i < k; ++i) {
        PacketFields s;
        s.seq = static_cast<uint16_t>(firstSeq + i);
        s.timestamp = 90000u + static_cast<uint32_t>(i) * 3u;
        s.marker = i == k - 1;
        s.group = groupNo;
        s.size = static_cast<uint8_t>(k);
        s.pos = static_cast<uint8_t>(i);
        s.payload.resize(payloadLens[i % payloadLens.size()]);
        for (auto& x : s.payload) {
            rng = rng * 1103515245u + 12345u;
            x = static_cast<uint8_t>(rng >> 16);
            if (x == 0xAA) x = 0xAB;  // no accidental watermark
        }
        g.media.push_back(s);
    }
    SetParity(g, Units(g), m, firstSeq);
    return g;
}

}  // namespace fectest

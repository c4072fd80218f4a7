#pragma once
// Helpers for the link tests: hand-made datagrams, blocks and units, and a
// recorder for what a channel puts on the wire.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "KvRtpBlock.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

// An RTP datagram as a peer sends it: 12-byte header, FEC extension, payload.
inline Bytes Datagram(uint8_t pt, uint16_t seq, const Bytes& payload, uint8_t group = 0, uint8_t size = 0,
                      uint8_t pos = 0, uint32_t ts = 1000) {
    const uint8_t header[] = {0x90, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                              0, 0, 0x12, 0x34, 0x00, 0x12, 0x00, 0x01, group, size, pos, 0};
    Bytes d(sizeof(header) + payload.size());
    std::copy(std::begin(header), std::end(header), d.begin());
    std::copy(payload.begin(), payload.end(), d.begin() + sizeof(header));
    return d;
}

inline Bytes DataBlock(const Bytes& data, uint32_t checkWord = 1234, uint32_t magic = KV_BLOCK_DATA_MAGIC) {
    Bytes b(KV_DATA_BLOCK_HEADER_LEN + data.size());
    KvBlockHeader h;
    h.magic = magic;
    h.dataLen = static_cast<uint32_t>(data.size());
    h.checkWord = checkWord;
    KvBlock_WriteHeader(b.data(), false, h);
    std::copy(data.begin(), data.end(), b.begin() + KV_DATA_BLOCK_HEADER_LEN);
    return b;
}

inline Bytes SliceBlock(const Bytes& data, uint32_t frame, uint32_t count, uint32_t index, uint32_t checkWord = 77) {
    Bytes b(KV_SLICE_BLOCK_HEADER_LEN + data.size());
    KvBlockHeader h;
    h.magic = KV_BLOCK_DATA_MAGIC;
    h.dataLen = static_cast<uint32_t>(data.size());
    h.frameNo = frame;
    h.sliceCount = count;
    h.sliceIndex = index;
    h.checkWord = checkWord;
    KvBlock_WriteHeader(b.data(), true, h);
    std::copy(data.begin(), data.end(), b.begin() + KV_SLICE_BLOCK_HEADER_LEN);
    return b;
}

inline Bytes ReportBlock(bool slice, const uint32_t (&fields)[KV_REPORT_FIELDS], uint32_t checkWord = 99) {
    Bytes b(KV_SLICE_BLOCK_HEADER_LEN + KV_REPORT_DATA_LEN);
    b.resize(KvBlock_WriteReport(b.data(), slice, checkWord, fields));
    return b;
}

// Bytes that tell their place: byte k of unit u.
inline Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed * 31 + k * 7 + (k >> 8));
    return b;
}

// What a send hook saw.
struct Wire {
    std::mutex lock;
    std::vector<Bytes> sent;  // guarded by lock
    std::function<void(const Bytes&)> forward;  // optional: called outside the lock

    static int Hook(int length, const uint8_t* bytes, void* self) {
        auto* w = static_cast<Wire*>(self);
        Bytes d(bytes, bytes + length);
        {
            std::lock_guard<std::mutex> g(w->lock);
            w->sent.push_back(d);
        }
        if (w->forward) w->forward(d);
        return length;
    }
    std::vector<Bytes> Take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Bytes> out;
        out.swap(sent);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    // Datagrams of one payload type (low 7 bits of byte 1).
    size_t CountType(uint8_t pt) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& d : sent) n += d.size() > 1 && (d[1] & 0x7f) == pt;
        return n;
    }
};

}  // namespace linktest

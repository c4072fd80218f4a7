/*
 * Encodes and decodes little-endian block headers, a fixed report payload and media-unit headers.
 * A block is a header followed by dataLen payload bytes; slice mode adds frame number, slice count
 * and slice index, which moves the check word from offset 12 to offset 24. The header's CRC field
 * covers only the 4-byte check word. KvBlock_WriteHeader recomputes it from checkWord, and
 * KvBlock_Parse checks it before trusting dataLen. Media units carry their own 36-byte header
 * ahead of mediaLen bytes.
 */
#include "KvRtpBlock.h"

#include <zlib.h>

#include <algorithm>

// The standard CRC-32 (reflected 0xEDB88320, as zlib computes it). zlib takes
// lengths as uInt, so longer inputs go in pieces.
uint32_t KvBlock_Crc32(const uint8_t* data, size_t len) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (len > 0) {
        // Each piece is at most 2^30 bytes, so it fits uInt; e.g. a 3 GiB buffer goes through as
        // three 1 GiB calls, each chained on the previous crc.
        const uInt piece = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        len -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// The check word is serialised little-endian first, so the CRC comes out the same on any host byte
// order.
uint32_t KvBlock_CheckCrc(uint32_t checkWord) {
    uint8_t b[4];
    KvLe_Put32(b, checkWord);
    return KvBlock_Crc32(b, sizeof(b));
}

// Widened to 64 bits so r*10000 cannot overflow; e.g. r=16384 gives 163840000/32767 = 5000, and
// r=32767 gives 10000.
uint32_t KvBlock_CheckWord(uint32_t r) { return static_cast<uint32_t>(uint64_t{r} * 10000u / 32767u); }

// header.crc is ignored. out must hold bytes 0..27 in slice mode and 0..15 otherwise, and the
// returned header length tells the caller where the data starts.
uint32_t KvBlock_WriteHeader(uint8_t* out, bool sliceMode, const KvBlockHeader& header) {
    KvLe_Put32(out + 0, KvBlock_CheckCrc(header.checkWord));
    KvLe_Put32(out + 4, header.magic);
    KvLe_Put32(out + 8, header.dataLen);
    if (sliceMode) {
        KvLe_Put32(out + 12, header.frameNo);
        KvLe_Put32(out + 16, header.sliceCount);
        KvLe_Put32(out + 20, header.sliceIndex);
        KvLe_Put32(out + 24, header.checkWord);
        return KV_SLICE_BLOCK_HEADER_LEN;
    }
    KvLe_Put32(out + 12, header.checkWord);
    return KV_DATA_BLOCK_HEADER_LEN;
}

KvBlockStatus KvBlock_Parse(std::span<const uint8_t> block, bool sliceMode, KvBlockHeader* header,
                            std::span<const uint8_t>* data, uint32_t* computedCrc) {
    const uint32_t headerLen = KvBlock_HeaderLen(sliceMode);
    if (block.size() < headerLen) return KvBlockStatus::TooShort;
    const uint8_t* p = block.data();
    KvBlockHeader h;
    h.crc = KvLe_Get32(p + 0);
    h.magic = KvLe_Get32(p + 4);
    h.dataLen = KvLe_Get32(p + 8);
    if (sliceMode) {
        h.frameNo = KvLe_Get32(p + 12);
        h.sliceCount = KvLe_Get32(p + 16);
        h.sliceIndex = KvLe_Get32(p + 20);
        h.checkWord = KvLe_Get32(p + 24);
    } else {
        h.checkWord = KvLe_Get32(p + 12);
    }
    // The header and the computed CRC are handed back before any check, so callers can log the
    // fields of a rejected block.
    if (header) *header = h;
    const uint32_t crc = KvBlock_CheckCrc(h.checkWord);
    if (computedCrc) *computedCrc = crc;
    if (crc != h.crc) return KvBlockStatus::BadCrc;
    if (h.dataLen > RECIVE_BLOCK_SIZE) return KvBlockStatus::TooLong;
    // The size check at the top keeps this subtraction from wrapping. A dataLen above
    // RECIVE_BLOCK_SIZE is reported as TooLong even when the block really holds that many bytes.
    if (h.dataLen > block.size() - headerLen) return KvBlockStatus::Truncated;
    if (data) *data = block.subspan(headerLen, h.dataLen);
    return KvBlockStatus::Ok;
}

uint32_t KvBlock_WriteReport(uint8_t* out, bool sliceMode, uint32_t checkWord,
                             const uint32_t fields[KV_REPORT_FIELDS]) {
    KvBlockHeader h;
    h.magic = KV_BLOCK_REPORT_MAGIC;
    h.dataLen = KV_REPORT_DATA_LEN;
    h.checkWord = checkWord;
    const uint32_t headerLen = KvBlock_WriteHeader(out, sliceMode, h);
    // The fields follow the header directly, 4 bytes each, little-endian.
    for (uint32_t i = 0; i < KV_REPORT_FIELDS; ++i) KvLe_Put32(out + headerLen + 4 * i, fields[i]);
    return headerLen + KV_REPORT_DATA_LEN;
}

void KvBlock_ReadReport(const uint8_t* data, uint32_t fields[KV_REPORT_FIELDS]) {
    for (uint32_t i = 0; i < KV_REPORT_FIELDS; ++i) fields[i] = KvLe_Get32(data + 4 * i);
}

void KvMediaUnit_Write(uint8_t* out, const KvMediaUnitHeader& h) {
    KvLe_Put32(out + 0, h.mediaLen);
    KvLe_Put32(out + 4, h.reserved1);
    KvLe_Put32(out + 8, h.reserved2);
    KvLe_Put32(out + 12, h.captureMs);
    KvLe_Put32(out + 16, h.ptsMs);
    KvLe_Put32(out + 20, h.frameNo);
    KvLe_Put16(out + 24, h.fragCount);
    KvLe_Put16(out + 26, h.fragIndex);
    out[28] = h.kind;
    out[29] = h.streamIndex;
    out[30] = h.fragMarker;
    out[31] = h.reserved3;
    KvLe_Put32(out + 32, h.reserved4);
}

bool KvMediaUnit_Read(std::span<const uint8_t> unit, KvMediaUnitHeader* header) {
    if (unit.size() < KV_MEDIA_UNIT_HEADER_LEN) return false;
    const uint8_t* p = unit.data();
    KvMediaUnitHeader h;
    h.mediaLen = KvLe_Get32(p + 0);
    h.reserved1 = KvLe_Get32(p + 4);
    h.reserved2 = KvLe_Get32(p + 8);
    h.captureMs = KvLe_Get32(p + 12);
    h.ptsMs = KvLe_Get32(p + 16);
    h.frameNo = KvLe_Get32(p + 20);
    h.fragCount = KvLe_Get16(p + 24);
    h.fragIndex = KvLe_Get16(p + 26);
    h.kind = p[28];
    h.streamIndex = p[29];
    h.fragMarker = p[30];
    h.reserved3 = p[31];
    h.reserved4 = KvLe_Get32(p + 32);
    if (header) *header = h;
    // The header is filled even when mediaLen exceeds the bytes after the header; it is left
    // untouched only when the unit is shorter than the header.
    return h.mediaLen <= unit.size() - KV_MEDIA_UNIT_HEADER_LEN;
}

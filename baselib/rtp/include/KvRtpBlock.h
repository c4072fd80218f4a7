#pragma once
// The block layer carried in the payload of every RTP packet except parity
// packets, and the media unit header in front of the media bytes. Every
// field is a 32-bit little-endian word unless noted.
//
// Data block (plain mode), 16-byte header:      Slice block (slice mode), 28-byte header:
//   0  CRC-32 of bytes 12..15                     0  CRC-32 of bytes 24..27
//   4  magic 0x9AC97DFD (report: 0xDAC97CFE)      4  magic
//   8  data length (<= 1000)                      8  slice data length (<= 1000)
//  12  check word (0..10000)                     12  frame number (first unit 1)
//  16  data                                      16  slice count of the unit
//                                                20  slice index, from 0
//                                                24  check word
//                                                28  slice data
//
// The CRC covers only the four bytes of the check word, not the data.
//
// Report data, 28 bytes: loss %, own send time (s, us), receive time of the
// last peer report (s, us), send time carried by that report (s, us).
//
// Media unit header, 36 bytes:
//   0 media length | 4 reserved | 8 reserved | 12 capture ms | 16 pts ms |
//  20 frame number | 24 fragment count (16) | 26 fragment index (16) |
//  28 kind (8, =2) | 29 stream (8) | 30 fragment marker (8) | 31 reserved (8) |
//  32 reserved | 36 media bytes
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint32_t KV_BLOCK_DATA_MAGIC = 0x9AC97DFD;
constexpr uint32_t KV_BLOCK_REPORT_MAGIC = 0xDAC97CFE;
constexpr uint32_t RECIVE_BLOCK_SIZE = 1000;
constexpr uint32_t KV_DATA_BLOCK_HEADER_LEN = 16;
constexpr uint32_t KV_SLICE_BLOCK_HEADER_LEN = 28;
constexpr uint32_t KV_REPORT_DATA_LEN = 28;
constexpr uint32_t KV_REPORT_FIELDS = 7;
constexpr uint32_t KV_MEDIA_UNIT_HEADER_LEN = 36;
constexpr uint32_t KV_VIDEO_FRAGMENT_MAX = 900;
constexpr uint8_t KV_MEDIA_UNIT_KIND = 2;

inline uint32_t KvLe_Get32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint16_t KvLe_Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void KvLe_Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void KvLe_Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Standard CRC-32 (IEEE 802.3 / zlib: reflected polynomial 0xEDB88320,
// initial value 0xFFFFFFFF, final complement).
uint32_t KvBlock_Crc32(const uint8_t* data, size_t len);
// The block CRC: CRC-32 over the check word's four little-endian bytes.
uint32_t KvBlock_CheckCrc(uint32_t checkWord);
// Check word from a random draw r in 0..32767: r * 10000 / 32767, truncated.
uint32_t KvBlock_CheckWord(uint32_t r);

struct KvBlockHeader {
    uint32_t crc = 0;
    uint32_t magic = 0;
    uint32_t dataLen = 0;
    uint32_t frameNo = 0;     // slice form only
    uint32_t sliceCount = 0;  // slice form only
    uint32_t sliceIndex = 0;  // slice form only
    uint32_t checkWord = 0;
};

inline uint32_t KvBlock_HeaderLen(bool sliceMode) {
    return sliceMode ? KV_SLICE_BLOCK_HEADER_LEN : KV_DATA_BLOCK_HEADER_LEN;
}

// Writes a block header of the given form (CRC computed from the check word)
// at `out`, which must have room for the header. Returns the header length.
uint32_t KvBlock_WriteHeader(uint8_t* out, bool sliceMode, const KvBlockHeader& header);

enum class KvBlockStatus {
    Ok,
    TooShort,     // fewer bytes than the header
    BadCrc,       // CRC does not match the check word (checked first)
    TooLong,      // data length above RECIVE_BLOCK_SIZE
    Truncated,    // data length claims more bytes than the block carries
};

// Reads and checks a block. On Ok, `data` views the block's data (exactly
// data length bytes). The magic is returned in the header for the caller to
// dispatch on; the stored and computed CRC are in header.crc and `computedCrc`.
KvBlockStatus KvBlock_Parse(std::span<const uint8_t> block, bool sliceMode, KvBlockHeader* header,
                            std::span<const uint8_t>* data, uint32_t* computedCrc = nullptr);

// Report block: header of the channel's form with the report magic, data
// length 28 and, in slice form, frame number, count and index 0; then the
// seven fields. `out` needs 44 (plain) or 56 (slice) bytes. Returns the
// block length.
uint32_t KvBlock_WriteReport(uint8_t* out, bool sliceMode, uint32_t checkWord, const uint32_t fields[KV_REPORT_FIELDS]);
void KvBlock_ReadReport(const uint8_t* data, uint32_t fields[KV_REPORT_FIELDS]);

// Report times from the millisecond tick: seconds = ticks / 1000,
// microseconds = (ticks mod 1000) * 1000.
inline void KvBlock_TickToTime(uint32_t ticks, uint32_t* seconds, uint32_t* microseconds) {
    *seconds = ticks / 1000;
    *microseconds = (ticks % 1000) * 1000;
}

struct KvMediaUnitHeader {
    uint32_t mediaLen = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t captureMs = 0;
    uint32_t ptsMs = 0;
    uint32_t frameNo = 0;       // video; 0 for audio
    uint16_t fragCount = 0;     // video; 0 for audio
    uint16_t fragIndex = 0;     // video; 0 for audio
    uint8_t kind = KV_MEDIA_UNIT_KIND;
    uint8_t streamIndex = 0;
    uint8_t fragMarker = 0;     // 1 in video units, 0 in audio units
    uint8_t reserved3 = 0;
    uint32_t reserved4 = 0;
};

void KvMediaUnit_Write(uint8_t* out, const KvMediaUnitHeader& header);
// Reads the 36-byte header. false when the unit is shorter than the header or
// its media length claims more bytes than follow it.
bool KvMediaUnit_Read(std::span<const uint8_t> unit, KvMediaUnitHeader* header);

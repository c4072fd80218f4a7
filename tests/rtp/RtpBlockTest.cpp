// Block layer: CRC over the check word, block and report layouts, media unit header.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeClock.h"
#include "KvRtp.h"
#include "KvRtpBlock.h"

namespace {

// The ASCII digits 1 to 9 are the usual CRC-32 check input, and the expected value is that check's
// known result.
TEST(RtpBlockTest, Crc32IsTheStandardOne) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(KvBlock_Crc32(text, sizeof(text)), 0xCBF43926u);
}

TEST(RtpBlockTest, CheckWordCrcs) {
    EXPECT_EQ(KvBlock_CheckCrc(0), 0x2144DF1Cu);
    EXPECT_EQ(KvBlock_CheckCrc(10000), 0x4C5FD8E6u);
}

// The cases fit input times 10000 divided by 32767, rounded down: 4 gives 40000 / 32767 = 1, 3
// gives 0, 16384 gives 5000.
TEST(RtpBlockTest, CheckWordRange) {
    EXPECT_EQ(KvBlock_CheckWord(0), 0u);
    EXPECT_EQ(KvBlock_CheckWord(32767), 10000u);
    EXPECT_EQ(KvBlock_CheckWord(16384), 5000u);
    EXPECT_EQ(KvBlock_CheckWord(3), 0u);
    EXPECT_EQ(KvBlock_CheckWord(4), 1u);
}

TEST(RtpBlockTest, SliceHeaderLayout) {
    uint8_t b[KV_SLICE_BLOCK_HEADER_LEN];
    KvBlockHeader h;
    h.magic = KV_BLOCK_DATA_MAGIC;
    h.dataLen = 936;
    h.frameNo = 0x01020304;
    h.sliceCount = 3;
    h.sliceIndex = 2;
    h.checkWord = 10000;
    // Slice mode writes 28 bytes as little-endian 32-bit words: the CRC of check word 10000
    // (0x4C5FD8E6 stored as E6 D8 5F 4C), the data magic, dataLen 936 (A8 03 00 00), frameNo,
    // slice count, slice index, then the check word 10000 (10 27 00 00).
    ASSERT_EQ(KvBlock_WriteHeader(b, /*sliceMode=*/true, h), 28u);
    const std::vector<uint8_t> got(b, b + 28);
    const std::vector<uint8_t> want = {0xE6, 0xD8, 0x5F, 0x4C, 0xFD, 0x7D, 0xC9, 0x9A, 0xA8, 0x03,
                                       0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 3,    0,    0,    0,
                                       2,    0,    0,    0,    0x10, 0x27, 0x00, 0x00};
    EXPECT_EQ(got, want);
}

// dataLen is what the header claims; carried is how many bytes really follow the header.
struct ParseCase {
    const char* name;
    bool sliceMode;
    uint32_t dataLen;
    size_t carried;
    bool corruptCrc;
    KvBlockStatus expected;
};

class RtpBlockParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RtpBlockParseTest, Status) {
    const ParseCase c = GetParam();
    // The 0x5A filler makes the body bytes differ from the zeroed header fields.
    std::vector<uint8_t> b(KvBlock_HeaderLen(c.sliceMode) + c.carried, 0x5A);
    KvBlockHeader h;
    h.magic = KV_BLOCK_DATA_MAGIC;
    h.dataLen = c.dataLen;
    h.checkWord = 1234;
    KvBlock_WriteHeader(b.data(), c.sliceMode, h);
    // Flips the lowest bit of the first header byte, which must yield BadCrc.
    if (c.corruptCrc) b[0] ^= 1;
    KvBlockHeader got;
    std::span<const uint8_t> data;
    uint32_t computed = 0;
    EXPECT_EQ(KvBlock_Parse(b, c.sliceMode, &got, &data, &computed), c.expected);
    // The computed CRC of check word 1234 is reported for every case, including those that fail.
    EXPECT_EQ(computed, KvBlock_CheckCrc(1234));
    if (c.expected == KvBlockStatus::Ok) {
        EXPECT_EQ(data.size(), c.dataLen);
        EXPECT_EQ(got.magic, KV_BLOCK_DATA_MAGIC);
    }
}

// BadCrc wins even though 5000 claimed bytes exceed both the limit and the 10 carried. In plain
// mode 1000 passes and 1001 is TooLong. Extra bytes past dataLen are ignored, and a claim of 500
// with 499 carried is Truncated.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RtpBlockParseTest,
    ::testing::Values(ParseCase{"PlainOk", false, 1000, 1000, false, KvBlockStatus::Ok},
                      ParseCase{"SliceOk", true, 936, 936, false, KvBlockStatus::Ok},
                      ParseCase{"TrailingBytesIgnored", false, 10, 30, false, KvBlockStatus::Ok},
                      ParseCase{"BadCrcBeforeAnythingElse", false, 5000, 10, true, KvBlockStatus::BadCrc},
                      ParseCase{"TooLong", false, 1001, 1001, false, KvBlockStatus::TooLong},
                      ParseCase{"ClaimsMoreThanCarried", true, 500, 499, false, KvBlockStatus::Truncated}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpBlockTest, ShorterThanHeader) {
    std::vector<uint8_t> b(27, 0);
    // One byte short of the 28-byte slice header and the 16-byte plain header; null output
    // pointers are passed here.
    EXPECT_EQ(KvBlock_Parse(b, true, nullptr, nullptr), KvBlockStatus::TooShort);
    EXPECT_EQ(KvBlock_Parse(std::span<const uint8_t>(b.data(), 15), false, nullptr, nullptr),
              KvBlockStatus::TooShort);
}

TEST(RtpBlockTest, ReportRoundTrip) {
    const uint32_t fields[KV_REPORT_FIELDS] = {12, 1700, 250000, 1699, 999000, 88, 1000};
    for (bool slice : {false, true}) {
        uint8_t b[64];
        const uint32_t len = KvBlock_WriteReport(b, slice, 77, fields);
        // Seven 32-bit fields make a 28-byte body, so 16 + 28 = 44 plain and 28 + 28 = 56 slice.
        EXPECT_EQ(len, slice ? 56u : 44u);
        KvBlockHeader h;
        std::span<const uint8_t> data;
        ASSERT_EQ(KvBlock_Parse(std::span<const uint8_t>(b, len), slice, &h, &data), KvBlockStatus::Ok);
        EXPECT_EQ(h.magic, KV_BLOCK_REPORT_MAGIC);
        EXPECT_EQ(h.dataLen, 28u);
        EXPECT_EQ(h.frameNo, 0u);
        uint32_t back[KV_REPORT_FIELDS];
        KvBlock_ReadReport(data.data(), back);
        EXPECT_EQ(std::vector<uint32_t>(back, back + 7), std::vector<uint32_t>(fields, fields + 7));
    }
}

TEST(RtpBlockTest, TickToReportTime) {
    uint32_t s = 0, us = 0;
    // Ticks are in milliseconds: 123456 gives 123 seconds and 456 ms, written as 456000
    // microseconds.
    KvBlock_TickToTime(123456, &s, &us);
    EXPECT_EQ(s, 123u);
    EXPECT_EQ(us, 456000u);
}

// Datagram sizes: reports on a plain and a slice channel, and a request record.
struct SizeCase {
    const char* name;
    // Block header plus body; the datagram adds the 20-byte RTP header.
    uint32_t blockLen;
    size_t datagram;
};

// Stores the sent length in the int behind user and reports every byte as sent.
int CountHook(int length, const uint8_t*, void* user) {
    *static_cast<int*>(user) = length;
    return length;
}

class RtpDatagramSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RtpDatagramSizeTest, Size) {
    const SizeCase c = GetParam();
    kv::FakeClock clock;
    CKvRtp rtp{KV_RTP_PT_REQUEST, &clock};
    int length = 0;
    ASSERT_EQ(MDrtpOpen(&rtp, &length, &CountHook), 0);
    // A standalone buffer, not from a pool, so it is released by hand at the end.
    PacketBuffer* pkt = PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY);
    pkt->payloadLen = c.blockLen;
    pkt->payloadType = KV_RTP_PT_REPORT;
    EXPECT_EQ(SendRtpPacket(&rtp, nullptr, pkt, nullptr, &length), 0);
    EXPECT_EQ(static_cast<size_t>(length), c.datagram);
    pkt->Release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, RtpDatagramSizeTest,
                         ::testing::Values(SizeCase{"PlainReport", 16 + 28, 64}, SizeCase{"SliceReport", 28 + 28, 76},
                                           SizeCase{"RequestRecord", 16 + 20, 56},
                                           SizeCase{"FullVideoFragment", 28 + 36 + 900, 984}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtpBlockTest, MediaUnitHeaderLayout) {
    KvMediaUnitHeader h;
    h.mediaLen = 900;
    h.captureMs = 0x11223344;
    h.ptsMs = 0x11223344;
    h.frameNo = 7;
    h.fragCount = 0x0102;
    h.fragIndex = 0x0304;
    h.fragMarker = 1;
    std::vector<uint8_t> unit(36 + 900, 0);
    KvMediaUnit_Write(unit.data(), h);
    // mediaLen 900 is 0x0384, stored low byte first; the other fields checked are little-endian
    // too.
    EXPECT_EQ(unit[0], 0x84);
    EXPECT_EQ(unit[1], 0x03);
    EXPECT_EQ(unit[12], 0x44);
    EXPECT_EQ(unit[20], 7);
    EXPECT_EQ(unit[24], 0x02);
    EXPECT_EQ(unit[25], 0x01);
    EXPECT_EQ(unit[26], 0x04);
    EXPECT_EQ(unit[28], 2);
    EXPECT_EQ(unit[30], 1);
    KvMediaUnitHeader back;
    ASSERT_TRUE(KvMediaUnit_Read(unit, &back));
    EXPECT_EQ(back.fragCount, 0x0102);
    EXPECT_EQ(back.fragIndex, 0x0304);
    EXPECT_EQ(back.frameNo, 7u);
    // A media length beyond the unit's bytes is refused.
    EXPECT_FALSE(KvMediaUnit_Read(std::span<const uint8_t>(unit.data(), 36 + 899), &back));
    // 35 bytes cannot hold the 36-byte unit header.
    EXPECT_FALSE(KvMediaUnit_Read(std::span<const uint8_t>(unit.data(), 35), &back));
}

}  // namespace

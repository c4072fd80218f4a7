// RTP header parse and build, channel intake and output.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "QosTestUtil.h"

using kvtest::RecordingQos;

namespace {

// Lets unique_ptr destroy the pool when the fixture ends.
struct PoolDeleter {
    void operator()(PacketBufMan* p) const { PacketBufMan_Destroy(p); }
};

// The defaults give an accepted video datagram: version 2, type 14, extension id 18 with one word
// carrying FEC bytes 7, 28, 5, and 100 payload bytes, 120 bytes in all.
struct DatagramSpec {
    uint8_t pt = 14;
    uint16_t seq = 1000;
    uint32_t ts = 0x01020304;
    int version = 2;
    bool padding = false;
    bool marker = false;
    uint8_t csrcCount = 0;
    bool ext = true;
    uint16_t extId = 18;
    uint16_t extLen = 1;
    uint8_t fec[3] = {7, 28, 5};
    size_t payload = 100;
};

// Builds a datagram by hand, independently of the code under test.
std::vector<uint8_t> Datagram(const DatagramSpec& s) {
    std::vector<uint8_t> d;
    // Version in the top two bits, padding 0x20, extension 0x10 and the CSRC count in the low four
    // bits.
    d.push_back(static_cast<uint8_t>((s.version << 6) | (s.padding ? 0x20 : 0) | (s.ext ? 0x10 : 0) | s.csrcCount));
    d.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | s.pt));
    d.push_back(static_cast<uint8_t>(s.seq >> 8));
    d.push_back(static_cast<uint8_t>(s.seq));
    // Timestamp big-endian, highest byte first.
    for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(s.ts >> (8 * i)));
    for (uint8_t b : {0x00, 0x00, 0x12, 0x34}) d.push_back(static_cast<uint8_t>(b));  // SSRC
    for (int i = 0; i < s.csrcCount; ++i)
        for (uint8_t b : {uint8_t{0xC0}, uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(i)}) d.push_back(b);
    if (s.ext) {
        d.push_back(static_cast<uint8_t>(s.extId >> 8));
        d.push_back(static_cast<uint8_t>(s.extId));
        d.push_back(static_cast<uint8_t>(s.extLen >> 8));
        d.push_back(static_cast<uint8_t>(s.extLen));
        // extLen counts 32-bit words; only the first word's first three bytes carry the FEC bytes,
        // and all else is zero.
        for (int w = 0; w < s.extLen; ++w)
            for (int b = 0; b < 4; ++b) d.push_back(w == 0 && b < 3 ? s.fec[b] : 0);
    }
    // Payload bytes run 0xA0, 0xA1 and onward, wrapping past 0xFF through the cast.
    for (size_t i = 0; i < s.payload; ++i) d.push_back(static_cast<uint8_t>(0xA0 + i));
    return d;
}

class RtpIntakeTest : public ::testing::Test {
protected:
    static constexpr uint32_t kPoolSize = 8;

    void SetUp() override {
        ASSERT_EQ(MDrtpOpen(&rtp, nullptr, nullptr), 0);
        ASSERT_EQ(qos.MDStartQos("Video"), 0);
    }
    void TearDown() override {
        qos.MDCloseQos();
        // Runs after MDCloseQos, so any packet the stage kept without returning its buffer fails
        // the test.
        EXPECT_EQ(kvtest::FreeCount(pool.get()), kPoolSize) << "every buffer back in the pool";
    }
    int Input(std::vector<uint8_t> d) {
        // Returns the intake result: 0 taken, -1 rejected, 1 set aside, as the tests below show.
        return InputRtpData(&rtp, pool.get(), &qos, d.data(), static_cast<int>(d.size()));
    }

    kv::FakeClock clock{5000};
    std::unique_ptr<PacketBufMan, PoolDeleter> pool{PacketBufMan_CreateNew(kPoolSize, "CKvRTPBase")};
    RecordingQos qos{&clock};
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    kv::LogCapture log;
};

// Twelve bytes is a bare fixed header with no extension and no payload, and both log lines are
// written.
TEST_F(RtpIntakeTest, TwelveByteDatagramIsRejectedForItsLength) {
    DatagramSpec s;
    s.ext = false;
    s.payload = 0;
    EXPECT_EQ(Input(Datagram(s)), -1);
    EXPECT_EQ(log.Count("Recv invalid rtp packet with invalid len:12"), 1);
    EXPECT_EQ(log.Count("Recv invalid rtp packet, maybe attack!!!!!!!!"), 1);
    EXPECT_TRUE(qos.out.empty());
}

// 12 fixed bytes plus the 8-byte extension leave no payload; parse succeeds and intake returns 0,
// yet nothing reaches the stage.
TEST_F(RtpIntakeTest, TwentyByteDatagramIsParsedButNothingGoesOn) {
    DatagramSpec s;
    s.payload = 0;
    auto d = Datagram(s);
    ASSERT_EQ(d.size(), 20u);
    KvRtpParam p;
    EXPECT_EQ(MDrtpParse(&rtp, d.data(), 20, &p), 0);
    EXPECT_EQ(p.headerSize, 20u);
    EXPECT_EQ(Input(d), 0);
    EXPECT_TRUE(qos.out.empty());
}

// seenAs is the packet's payloadType as the stage receives it.
struct TypeCase {
    uint8_t pt;
    bool accepted;
    uint8_t seenAs;
};

class RtpTypeTest : public RtpIntakeTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RtpTypeTest, VideoChannelAcceptList) {
    const TypeCase c = GetParam();
    DatagramSpec s;
    s.pt = c.pt;
    EXPECT_EQ(Input(Datagram(s)), c.accepted ? 0 : -1);
    if (c.accepted) {
        ASSERT_EQ(qos.out.size(), 1u);
        EXPECT_EQ(qos.out[0].payloadType, c.seenAs);
    } else {
        EXPECT_TRUE(qos.out.empty());
        EXPECT_EQ(log.Count("Recv invalid rtp packet!!! payload:" + std::to_string(c.pt) + "  pHead->v:2"), 1);
    }
}

// Only 14, 16 and 22 and their +100 forms are taken, each seen as the base type; the rejection log
// carries the raw type.
INSTANTIATE_TEST_SUITE_P(Types, RtpTypeTest,
                         ::testing::Values(TypeCase{14, true, 14}, TypeCase{114, true, 14}, TypeCase{16, true, 16},
                                           TypeCase{116, true, 16}, TypeCase{22, true, 22}, TypeCase{122, true, 22},
                                           TypeCase{12, false, 0}, TypeCase{112, false, 0}, TypeCase{24, false, 0},
                                           TypeCase{124, false, 0}, TypeCase{0, false, 0}, TypeCase{127, false, 0}));

TEST_F(RtpIntakeTest, WrongVersionOrPaddingIsRejected) {
    // Versions 1 and 3 are refused, and so is version 2 with the padding bit.
    for (auto [version, padding] : {std::pair{1, false}, std::pair{3, false}, std::pair{2, true}}) {
        DatagramSpec s;
        s.version = version;
        s.padding = padding;
        EXPECT_EQ(Input(Datagram(s)), -1) << version << padding;
    }
    EXPECT_EQ(log.Count("Recv invalid rtp packet!!! payload:14  pHead->v:1"), 1);
    EXPECT_EQ(log.Count("Recv invalid rtp packet!!! payload:14  pHead->v:2"), 1);
    EXPECT_TRUE(qos.out.empty());
}

TEST_F(RtpIntakeTest, FieldsAndFecBytesReachTheReorderingStage) {
    DatagramSpec s;
    s.marker = true;
    EXPECT_EQ(Input(Datagram(s)), 0);
    ASSERT_EQ(qos.out.size(), 1u);
    const auto& o = qos.out[0];
    EXPECT_EQ(o.seq, 1000);
    // The three extension bytes arrive as group, group size and position; the payload starts right
    // after the 20-byte header at 0xA0.
    EXPECT_EQ(o.fecGroup, 7);
    EXPECT_EQ(o.fecSize, 28);
    EXPECT_EQ(o.fecPos, 5);
    EXPECT_EQ(o.payloadLen, 100u);
    EXPECT_EQ(o.payload[0], 0xA0);
}

// A datagram the reordering stage only sets aside (far from the stream, or of
// another SSRC) is not reported as taken, so that it does not count as the
// peer speaking; once a second one confirms the new stream, it is.
TEST_F(RtpIntakeTest, DatagramSetAsideIsNotReportedAsTaken) {
    DatagramSpec s;
    EXPECT_EQ(Input(Datagram(s)), 0);
    s.seq = 31000;
    // 31000 is 30000 ahead of 1000, so it is set aside: the result is 1 and nothing new is output.
    EXPECT_EQ(Input(Datagram(s)), 1);
    EXPECT_EQ(qos.out.size(), 1u);
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
    s.seq = 31001;
    EXPECT_EQ(Input(Datagram(s)), 0);
    EXPECT_EQ(qos.out.size(), 3u);  // 1000, then the new stream's 31000 and 31001
}

TEST_F(RtpIntakeTest, OtherExtensionIdGivesNoFecBytes) {
    DatagramSpec s;
    // Only extension id 18 yields FEC bytes; another id is still skipped, so the payload keeps its
    // 100 bytes.
    s.extId = 0xBEDE;
    EXPECT_EQ(Input(Datagram(s)), 0);
    ASSERT_EQ(qos.out.size(), 1u);
    EXPECT_EQ(qos.out[0].fecGroup, 0);
    EXPECT_EQ(qos.out[0].fecSize, 0);
    EXPECT_EQ(qos.out[0].fecPos, 0);
    EXPECT_EQ(qos.out[0].payloadLen, 100u);
}

TEST_F(RtpIntakeTest, CsrcWordsAreSkipped) {
    for (uint8_t cc : {1, 3, 12}) {
        DatagramSpec s;
        // A distinct sequence number per loop keeps each datagram new to the stage.
        s.seq = static_cast<uint16_t>(2000 + cc);
        s.csrcCount = cc;
        auto d = Datagram(s);
        KvRtpParam p;
        // Parsing runs on a copy so that Input gets the bytes exactly as built.
        auto copy = d;
        ASSERT_EQ(MDrtpParse(&rtp, copy.data(), static_cast<int>(copy.size()), &p), 0);
        EXPECT_EQ(p.headerSize, 20u + 4u * cc);
        EXPECT_EQ(p.csrcCount, cc);
        EXPECT_EQ(Input(d), 0);
        ASSERT_FALSE(qos.out.empty());
        EXPECT_EQ(qos.out.back().payloadLen, 100u);
        EXPECT_EQ(qos.out.back().payload[0], 0xA0) << int(cc);
        // FEC bytes are still found after a CSRC list of up to 12 words.
        EXPECT_EQ(qos.out.back().fecGroup, 7);
    }
}

// Headers that do not fit the datagram or the 80-byte header room.
struct BadHeaderCase {
    const char* name;
    uint8_t csrcCount;
    uint16_t extLen;
    size_t payload;
    // Bytes to keep after building.
    size_t truncateTo;  // 0: keep the whole datagram
};

class RtpBadHeaderTest : public RtpIntakeTest, public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(RtpBadHeaderTest, IsAnInvalidPacket) {
    const BadHeaderCase c = GetParam();
    DatagramSpec s;
    s.csrcCount = c.csrcCount;
    s.extLen = c.extLen;
    s.payload = c.payload;
    auto d = Datagram(s);
    if (c.truncateTo) d.resize(c.truncateTo);
    EXPECT_EQ(Input(d), -1);
    EXPECT_EQ(log.Count("Recv invalid rtp packet, maybe attack!!!!!!!!"), 1);
    EXPECT_TRUE(qos.out.empty());
}

// 15 CSRC words need 72 bytes but 30 remain; the extension header needs bytes 12 to 16 but 14
// remain; 200 extension words need 800 bytes. 12 + 60 + 12 = 84 and 12 + 4 + 68 = 84 both exceed
// the 80-byte room.
INSTANTIATE_TEST_SUITE_P(
    Headers, RtpBadHeaderTest,
    ::testing::Values(BadHeaderCase{"CsrcListBeyondDatagram", 15, 1, 0, 30},
                      BadHeaderCase{"ExtensionHeaderBeyondDatagram", 0, 1, 0, 14},
                      BadHeaderCase{"ExtensionDataBeyondDatagram", 0, 200, 0, 40},
                      BadHeaderCase{"HeaderBeyondHeaderRoom", 15, 2, 500, 0},
                      BadHeaderCase{"LongExtensionBeyondHeaderRoom", 0, 17, 500, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtpIntakeTest, LargestHeaderThatFitsTheRoomIsAccepted) {
    DatagramSpec s;
    s.csrcCount = 15;
    s.extLen = 1;  // 12 + 60 + 8 = 80
    EXPECT_EQ(Input(Datagram(s)), 0);
    ASSERT_EQ(qos.out.size(), 1u);
    EXPECT_EQ(qos.out[0].payloadLen, 100u);
}

TEST_F(RtpIntakeTest, DatagramLongerThanCapacityPlusTwelveIsRejected) {
    DatagramSpec s;
    s.ext = false;
    // The log below shows a 2048-byte buffer; 12 header bytes plus 2048 gives 2060.
    s.payload = KV_PACKET_CAPACITY;  // 2060 bytes: fits exactly
    EXPECT_EQ(Input(Datagram(s)), 0);
    // A new sequence number, so the refusal comes from the length alone.
    s.seq++;
    s.payload = KV_PACKET_CAPACITY + 1;
    EXPECT_EQ(Input(Datagram(s)), -1);
    EXPECT_EQ(log.Count("RTP packet invalid, tRtpPara.len:2061, nDataBufSize:2048, headsize:12"), 1);
    ASSERT_EQ(qos.out.size(), 1u);
}

TEST(RtpPoolTest, EmptyPoolDropsTheDatagramAndReleasesDuePackets) {
    kv::FakeClock clock{5000};
    kv::LogCapture log;
    // Three buffers only, so three held packets empty the pool.
    std::unique_ptr<PacketBufMan, PoolDeleter> pool{PacketBufMan_CreateNew(3, "CKvRTPBase")};
    RecordingQos qos{&clock};
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    ASSERT_EQ(MDrtpOpen(&rtp, nullptr, nullptr), 0);
    ASSERT_EQ(qos.MDStartQos("Video"), 0);
    auto input = [&](uint16_t seq) {
        DatagramSpec s;
        s.seq = seq;
        auto d = Datagram(s);
        return InputRtpData(&rtp, pool.get(), &qos, d.data(), static_cast<int>(d.size()));
    };
    // 10 goes straight out and its buffer returns to the pool, while 12, 13 and 14 hold all three.
    EXPECT_EQ(input(10), 0);
    EXPECT_EQ(input(12), 0);  // held: 11 missing
    EXPECT_EQ(input(13), 0);  // held
    EXPECT_EQ(input(14), 0);  // held: the pool is now empty
    EXPECT_EQ(kvtest::FreeCount(pool.get()), 0u);
    clock.Advance(81);
    // 81 ms later the refused datagram still drives the stage, which releases 12, 13 and 14
    // without 11 and frees all three buffers.
    EXPECT_EQ(input(15), -1);  // no buffer: dropped, but the step runs
    EXPECT_EQ(log.Count("getFreePacketBuffer failed for Rtp recv!!"), 1);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 12, 13, 14}));
    EXPECT_EQ(kvtest::FreeCount(pool.get()), 3u);
    qos.MDCloseQos();
}

// ---- Output ----

struct SentCapture {
    std::vector<std::vector<uint8_t>> datagrams;
    // user must point at a SentCapture; each datagram's bytes are appended in send order.
    static int Hook(int length, const uint8_t* bytes, void* user) {
        static_cast<SentCapture*>(user)->datagrams.emplace_back(bytes, bytes + length);
        return length;
    }
};

// Releases a standalone buffer when its BufferPtr goes out of scope.
struct StandaloneDeleter {
    void operator()(PacketBuffer* p) const { p->Release(); }
};
using BufferPtr = std::unique_ptr<PacketBuffer, StandaloneDeleter>;

TEST(RtpSendTest, HeaderBytesAndCopy) {
    kv::FakeClock clock;
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    SentCapture sent;
    ASSERT_EQ(MDrtpOpen(&rtp, &sent, &SentCapture::Hook), 0);
    // A fresh session's SSRC stays within 0 to 32767.
    EXPECT_LE(rtp.m_hRTP->ssrc, 32767u);

    BufferPtr pkt{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    BufferPtr copy{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    pkt->payloadLen = 36;
    for (uint32_t i = 0; i < 36; ++i) pkt->Payload()[i] = static_cast<uint8_t>(i);
    pkt->payloadType = 22;
    pkt->marker = 1;
    pkt->seq = 0xBEEF;
    pkt->timestamp = 0xA1B2C3D4;
    pkt->fecGroup = 3;
    pkt->fecGroupSize = 28;
    pkt->fecPos = 27;
    KvRtpSendRate rate;
    EXPECT_EQ(SendRtpPacket(&rtp, &rate, pkt.get(), copy.get(), &sent), 0);
    ASSERT_EQ(sent.datagrams.size(), 1u);
    const auto& d = sent.datagrams[0];
    ASSERT_EQ(d.size(), 56u);
    const std::vector<uint8_t> header(d.begin(), d.begin() + 20);
    const uint32_t ssrc = rtp.m_hRTP->ssrc;
    // Version 2 with extension, marker with type 22, sequence, timestamp and SSRC big-endian, then
    // extension id 18 with length 1 and the FEC bytes 3, 28, 27, padded by a zero.
    const std::vector<uint8_t> expected = {0x90, 0x80 | 22, 0xBE, 0xEF, 0xA1, 0xB2, 0xC3,
                                           0xD4, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                           static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc),
                                           0x00, 0x12, 0x00, 0x01, 3, 28, 27, 0};
    EXPECT_EQ(header, expected);
    EXPECT_EQ(d[20], 0);
    // The 36 payload bytes follow the 20-byte header, 56 bytes in all.
    EXPECT_EQ(d[55], 35);
    // The copy holds the wire packet, its header size and total length.
    EXPECT_EQ(copy->headerLen, 20u);
    EXPECT_EQ(copy->payloadLen, 56u);
    EXPECT_EQ(std::vector<uint8_t>(copy->data, copy->data + 56), d);
}

TEST(RtpSendTest, SentPacketParsesBackToTheSameFields) {
    kv::FakeClock clock;
    CKvRtp tx{KV_RTP_PT_VIDEO, &clock};
    // A second session parses what the first sent, so the check does not lean on the sender's own
    // state.
    CKvRtp rx{KV_RTP_PT_VIDEO, &clock};
    SentCapture sent;
    ASSERT_EQ(MDrtpOpen(&tx, &sent, &SentCapture::Hook), 0);
    BufferPtr pkt{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    pkt->payloadLen = 964;
    pkt->payloadType = 14;
    pkt->seq = 65535;
    pkt->timestamp = 77;
    pkt->fecGroup = 255;
    pkt->fecGroupSize = 76;
    pkt->fecPos = 75;
    ASSERT_EQ(SendRtpPacket(&tx, nullptr, pkt.get(), nullptr, &sent), 0);
    ASSERT_EQ(sent.datagrams[0].size(), 984u);
    KvRtpParam p;
    ASSERT_EQ(MDrtpParse(&rx, sent.datagrams[0].data(), 984, &p), 0);
    EXPECT_EQ(p.seq, 65535);
    EXPECT_EQ(p.timestamp, 77u);
    EXPECT_EQ(p.payloadType, 14);
    // Marker was never set on this packet, so it parses back as 0.
    EXPECT_EQ(p.marker, 0u);
    EXPECT_EQ(p.headerSize, 20u);
    EXPECT_EQ(p.extId, 18);
    EXPECT_EQ(p.extData[0], 255);
    EXPECT_EQ(p.extData[1], 76);
    EXPECT_EQ(p.extData[2], 75);
}

TEST(RtpSendTest, HeaderAboveMaxHeaderLenIsNotSent) {
    kv::FakeClock clock;
    kv::LogCapture log;
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    SentCapture sent;
    ASSERT_EQ(MDrtpOpen(&rtp, &sent, &SentCapture::Hook), 0);
    BufferPtr pkt{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    uint8_t csrc[60] = {};
    KvRtpParam p;
    // Eight CSRC words give 52 header bytes, above the build limit, although intake accepts
    // headers up to 80.
    p.csrcCount = 8;  // 12 + 32 + 8 = 52
    p.csrcList = csrc;
    p.extId = 18;
    p.extLen = 1;
    EXPECT_EQ(MDrtpBuildSend(&rtp, &p, pkt.get(), 10, nullptr, &sent), -1);
    EXPECT_EQ(log.Count("(sByte:52 > MAX_HEADER_LEN)"), 1);
    p.csrcCount = 7;  // 48: allowed
    // 48 header bytes plus 10 payload bytes give 58.
    EXPECT_EQ(MDrtpBuildSend(&rtp, &p, pkt.get(), 10, nullptr, &sent), 58);
    EXPECT_EQ(sent.datagrams.size(), 1u);
}

TEST(RtpSendTest, MissingSessionOrPacket) {
    kv::LogCapture log;
    // A null session fails the open and writes both log lines.
    EXPECT_EQ(MDrtpOpen(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(log.Count("Point is NULL!\n"), 1);
    EXPECT_EQ(log.Count("MDrtpOpen failed!"), 1);
    kv::FakeClock clock;
    CKvRtp unopened{KV_RTP_PT_VIDEO, &clock};
    BufferPtr pkt{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    // A session never opened has no m_hRTP, so sending fails even with a packet; a null packet
    // fails with its own log line.
    EXPECT_LT(SendRtpPacket(&unopened, nullptr, pkt.get(), nullptr, nullptr), 0);
    EXPECT_EQ(log.Count("m_hRTP=NULL or pInBuf==NULL or p==NULL \n"), 1);
    EXPECT_LT(SendRtpPacket(&unopened, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(log.Count("Point is NULL!"), 1);
}

TEST(RtpSendTest, SendRateIsComputedPerPeriodAbove400Ms) {
    kv::FakeClock clock;
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    SentCapture sent;
    ASSERT_EQ(MDrtpOpen(&rtp, &sent, &SentCapture::Hook), 0);
    BufferPtr pkt{PacketBuffer_CreateStandalone(KV_PACKET_CAPACITY)};
    pkt->payloadLen = 976;  // 1024 bytes counted per packet
    KvRtpSendRate rate;
    // The clock never moves here, so the periods are measured by the packet timestamps against
    // clearStamp.
    rate.clearStamp = 10000;
    // 401 ms worth of packets every 1 ms: the period closes at 10401.
    for (uint32_t t = 10001; t <= 10401; ++t) {
        pkt->timestamp = t;
        SendRtpPacket(&rtp, &rate, pkt.get(), nullptr, &sent);
        if (t < 10401) {
            EXPECT_EQ(rate.rateKbps, 0.0f);
        }
    }
    // 401 packets x 1024 bytes x 8000 / (401 ms x 1024) = 8000 kbit/s.
    EXPECT_FLOAT_EQ(rate.rateKbps, 8000.0f);
    // Closing a period zeroes the byte count and moves clearStamp to the timestamp that closed it.
    EXPECT_EQ(rate.bytes, 0u);
    EXPECT_EQ(rate.clearStamp, 10401u);
}

}  // namespace

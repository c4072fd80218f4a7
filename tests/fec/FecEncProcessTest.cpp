// The FEC group encoder and retransmission store, driven through its virtual
// operations; and the encoder's output fed to the decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FecTestUtil.h"
#include "KvFecDecProcess.h"
#include "KvFecEncProcess.h"
#include "LogCapture.h"

namespace {

using fectest::PacketFields;

// One packet as the encoder handed it to FecEncode_SendPacket: the fields read back from the
// buffer, and the wire bytes rebuilt from them with fectest::RtpHeader followed by the payload.
struct Sent {
    PacketFields fields;            // fields as sent
    std::vector<uint8_t> wire;  // header + payload
};

// Stands in for the owner of the encoder: it records every send, resend and key frame request the
// encoder makes through its virtual outputs. Send and Request play the sending channel and the
// request channel.
class FakeFecEnc : public CKvFecEncProcess {
public:
    void FecEncode_OnRemoteKeyFrameRequest() override { ++keyFrameRequests; }
    // Reads the FEC fields back from the buffer and rebuilds the 20-byte header plus payload. When
    // the encoder passes a copy buffer, those same bytes go into it. The store tests expect these
    // bytes back from SendStored, with only the payload type changed.
    int FecEncode_SendPacket(PacketBuffer* p, PacketBuffer* copy, void* context) override {
        // The encoder must hand back the context pointer that Send passed to FecEncode_encode.
        EXPECT_EQ(context, &m_context);
        PacketFields s;
        s.seq = p->seq;
        s.timestamp = p->timestamp;
        s.payloadType = p->payloadType;
        s.marker = p->marker;
        s.group = p->fecGroup;
        s.size = p->fecGroupSize;
        s.pos = p->fecPos;
        s.payload.assign(p->Payload(), p->Payload() + p->payloadLen);
        Sent out{s, fectest::RtpHeader(s)};
        out.wire.insert(out.wire.end(), s.payload.begin(), s.payload.end());
        // The tests expect no copy to be asked for when the encoder is disabled or the payload is
        // oversized (see the copied checks).
        if (copy) {
            std::memcpy(copy->data, out.wire.data(), out.wire.size());
            copy->payloadLen = static_cast<uint32_t>(out.wire.size());
            // 20 is the length of the header RtpHeader builds.
            copy->headerLen = 20;
        }
        // One entry per send, parallel to sent, so a test can check send by send whether a stored
        // copy was requested.
        copied.push_back(copy != nullptr);
        sent.push_back(out);
        // The return value reaches the encoder; FailedSendsAreNotStored sets it to -1 to check
        // that a failed send leaves the store untouched.
        return sendResult;
    }
    // Collects each retransmitted packet as raw bytes, in the order the encoder served them.
    int FecEncode_SendStored(const uint8_t* bytes, int length, void* context) override {
        EXPECT_EQ(context, &m_context);
        resent.emplace_back(bytes, bytes + length);
        return 0;
    }

    // The channel's part: fields and sequence number, then the encoder.
    int Send(std::vector<uint8_t> payload, int framePackets = 0, int index = 0, uint8_t pt = 14) {
        // The pool holds only 8 buffers. Each Send releases its buffer before returning, so the
        // pool never runs dry. The payload must fit the buffer; the 2013-byte case checks the
        // encoder's own size limit.
        PacketBuffer* p = PacketBufMan_Get(m_pool);
        std::memcpy(p->Payload(), payload.data(), payload.size());
        p->payloadLen = static_cast<uint32_t>(payload.size());
        p->payloadType = pt;
        p->marker = 0;
        // The media packet takes the next number. The encoder then gets &nextSeq and advances it
        // past any parity packets it emits: 10 media plus 3 parity starting at 100 leave it at
        // 113.
        p->seq = nextSeq++;
        // The timestamp follows the number, e.g. seq 100 gets 5100, so each packet's timestamp is
        // distinct.
        p->timestamp = 5000 + p->seq;
        const int r = FecEncode_encode(p, &nextSeq, &m_context, framePackets, index);
        // Only the test's own reference is dropped here; everything the checks need was already
        // copied in FecEncode_SendPacket.
        p->Release();
        return r;
    }
    // Type 0 asks for a resend of first..last inclusive, type 1 for a key frame; other types are
    // logged as invalid. reqNo is what duplicate detection keys on, so callers give each distinct
    // request a new number.
    void Request(uint32_t reqNo, uint16_t first, uint16_t last, uint32_t type = 0) {
        FecEncode_RequestIntake(T_NackRequestRecord{0xFABC1234u, reqNo, type, 1, first, last});
    }

    std::vector<Sent> sent;
    std::vector<bool> copied;
    std::vector<std::vector<uint8_t>> resent;
    int keyFrameRequests = 0;
    int sendResult = 0;
    // The tests expect the first media packet to carry sequence number 100.
    uint16_t nextSeq = 100;

private:
    // Initialised before the constructor body runs, so the pool exists before any Send.
    PacketBufMan* m_pool = PacketBufMan_CreateNew(8, "FecEncTest");
    int m_context = 0;

public:
    // Stopping the encoder comes before destroying the pool its buffers are drawn from.
    ~FakeFecEnc() override {
        FecEncode_Stop();
        PacketBufMan_Destroy(m_pool);
    }
};

// Deterministic bytes from a seed and index, so sent and rebuilt payloads can be compared byte for
// byte. For seed 0 and i = 8: 0 + 56 = 56, 8 >> 3 = 1, and 56 ^ 1 = 57.
std::vector<uint8_t> Payload(int len, int seed) {
    std::vector<uint8_t> v(len);
    for (int i = 0; i < len; ++i) v[i] = static_cast<uint8_t>((seed * 31 + i * 7) ^ (i >> 3));
    return v;
}

class FecEncTest : public ::testing::Test {
protected:
    // By default the encoder is created with no retransmission store (0 slots).
    void SetUp() override { Make(0); }
    // Replaces the encoder with a fresh one holding storeSlots store slots. A failed ASSERT here
    // returns from Make only, not from the test body.
    void Make(int storeSlots) {
        m_enc = std::make_unique<FakeFecEnc>();
        ASSERT_EQ(m_enc->FecEncode_CreateNew(storeSlots), 0);
        ASSERT_EQ(m_enc->FecEncode_Start(), 0);
    }
    // Lists one size per media group, in sending order: it skips parity packets and repeated group
    // numbers. A group number that comes back after another group counts again.
    std::vector<int> SizesOfGroups() const {
        std::vector<int> sizes;
        int lastGroup = -1;
        for (const Sent& s : m_enc->sent) {
            // Parity packets carry their own parity count in the size field, so they would corrupt
            // the list.
            if (s.fields.payloadType == RTP_PT_FEC || s.fields.group == lastGroup) continue;
            sizes.push_back(s.fields.size);
            lastGroup = s.fields.group;
        }
        return sizes;
    }

    std::unique_ptr<FakeFecEnc> m_enc;
};

// ---------------------------------------------------------------- groups --

struct GroupSizeCase {
    // Configured group size, packets in the frame, index of the frame's next packet, and the size
    // expected.
    int configured, framePackets, index, want;
};

// With configured 28: a 100-packet frame gets a group of 64, then one of 36 for the remaining
// packets. A 130-packet frame's remainder of 2 is folded into its second group (64 + 2 = 66).
// Frames of 20 packets, or of unknown size (0), keep the configured 28.
TEST(FecEncGroupSize, FromTheFramesRemainingPackets) {
    const GroupSizeCase cases[] = {
        {28, 100, 0, 64},   // 100 mod 64 = 36 >= 28
        {28, 100, 64, 36},  // the rest of the frame
        {28, 130, 0, 64},   // 130 mod 64 = 2 < 13
        {28, 130, 64, 66},
        {28, 20, 0, 28},    // frame shorter than a group
        {28, 76, 0, 76},
        {28, 0, 0, 28},     // frame size unknown
        {64, 300, 0, 64},   // configured 64 or more
        {28, 28, 0, 28},
    };
    // Prints the inputs with a failure so the failing row is identifiable.
    for (const auto& c : cases)
        EXPECT_EQ(CKvFecEncProcess::FecEncode_ChooseGroupSize(c.configured, c.framePackets, c.index), c.want)
            << c.configured << " " << c.framePackets << " " << c.index;
}

// Each frame's index runs from 0, so groups follow frame boundaries. The 20-packet frame starts a
// group of 28 that it cannot fill, so that group gets no parity.
TEST_F(FecEncTest, FramesOf100And130PacketsMakeFrameAlignedGroups) {
    for (int i = 0; i < 100; ++i) m_enc->Send(Payload(50, i), 100, i);
    for (int i = 0; i < 130; ++i) m_enc->Send(Payload(50, i), 130, i);
    for (int i = 0; i < 20; ++i) m_enc->Send(Payload(50, i), 20, i);
    EXPECT_EQ(SizesOfGroups(), (std::vector<int>{64, 36, 64, 66, 28}));
    // The 20-packet frame leaves its group of 28 open.
    std::map<int, int> parityPerGroup;
    for (const Sent& s : m_enc->sent)
        if (s.fields.payloadType == RTP_PT_FEC) ++parityPerGroup[s.fields.group];
    // The parity count is 30 % of the group size, rounded to nearest: 64 gives 19.2 → 19, 36 gives
    // 10.8 → 11, 66 gives 19.8 → 20.
    EXPECT_EQ(parityPerGroup, (std::map<int, int>{{1, 19}, {2, 11}, {3, 19}, {4, 20}}));
}

// Without alignment the frame size is ignored. 100 packets make three full groups of 28 and a
// fourth still open with 16 packets, and every one reports size 28.
TEST_F(FecEncTest, FrameAlignmentOffUsesTheConfiguredSize) {
    m_enc->FecEncode_SetFrameAlignedGroups(false);
    for (int i = 0; i < 100; ++i) m_enc->Send(Payload(50, i), 100, i);
    EXPECT_EQ(SizesOfGroups(), (std::vector<int>{28, 28, 28, 28}));
}

TEST_F(FecEncTest, ParityPacketsFollowTheGroupWithTheNextSequenceNumbers) {
    // Parameter 1 is the group size; parameter 0, the parity percentage, keeps its default of 30,
    // so 10 media packets give 3 parity packets.
    ASSERT_EQ(m_enc->FecEncode_SetParam(10, 1), 0);
    for (int i = 0; i < 10; ++i) m_enc->Send(Payload(100 + 37 * i, i));
    ASSERT_EQ(m_enc->sent.size(), 13u);
    int block = 0;
    for (int i = 0; i < 10; ++i) {
        const PacketFields& s = m_enc->sent[i].fields;
        EXPECT_EQ(s.seq, 100 + i);
        EXPECT_EQ(s.group, 1);
        EXPECT_EQ(s.size, 10);
        EXPECT_EQ(s.pos, i);
        // The block size is the longest media wire length plus the watermark; every unit is
        // zero-padded to it before coding.
        block = std::max(block, static_cast<int>(m_enc->sent[i].wire.size()) + FEC_WATERMARK_LEN);
    }
    for (int j = 0; j < 3; ++j) {
        const PacketFields& s = m_enc->sent[10 + j].fields;
        EXPECT_EQ(s.seq, 110 + j);
        EXPECT_EQ(s.payloadType, RTP_PT_FEC);
        EXPECT_EQ(s.marker, 0);
        // Parity packets take the timestamp of the group's last media packet.
        EXPECT_EQ(s.timestamp, m_enc->sent[9].fields.timestamp);
        EXPECT_EQ(s.group, 1);
        EXPECT_EQ(s.size, 3);
        EXPECT_EQ(s.pos, j);
        // Each parity payload is a parity header followed by one block of coded bytes.
        ASSERT_EQ(static_cast<int>(s.payload.size()), block + FEC_PARITY_HEADER_LEN);
        // The parity header repeats the block size three times as 16-bit big-endian values; byte 6
        // then holds the media count, 10.
        for (int f = 0; f < 3; ++f) EXPECT_EQ((s.payload[2 * f] << 8) | s.payload[2 * f + 1], block);  // big-endian
        EXPECT_EQ(s.payload[6], 10);
    }
    EXPECT_EQ(m_enc->nextSeq, 113);
    // The parity equals the code applied to the units (wire + watermark, zero-padded).
    fectest::Group g;
    for (int i = 0; i < 10; ++i) g.media.push_back(m_enc->sent[i].fields);
    // Rebuilds the expected parity independently from the recorded media fields, with the same
    // sequence numbering from 100.
    fectest::SetParity(g, fectest::Units(g), 3, 100);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(m_enc->sent[10 + j].fields.payload, g.parity[j].payload);
}

// 257 groups of 8. Right after packet i with i % 8 == 0 is sent, the last entry is that group's
// first media packet, because parity only follows a group's eighth packet.
TEST_F(FecEncTest, GroupNumbersRunFrom1To255AndWrap) {
    ASSERT_EQ(m_enc->FecEncode_SetParam(8, 1), 0);
    std::vector<int> groups;
    for (int i = 0; i < 257 * 8; ++i) {
        m_enc->Send(Payload(20, i));
        if (i % 8 == 0) groups.push_back(m_enc->sent[m_enc->sent.size() - 1].fields.group);
    }
    // Numbers run 1..255 and then restart at 1; 0 is never used for a media group (reports carry
    // group 0).
    EXPECT_EQ(groups[0], 1);
    EXPECT_EQ(groups[254], 255);
    EXPECT_EQ(groups[255], 1);
    EXPECT_EQ(groups[256], 2);
}

TEST_F(FecEncTest, ParametersAreClamped) {
    kv::LogCapture log;
    // Defaults: group size 28 and parity percentage 30.
    EXPECT_EQ(m_enc->FecEncode_GetParam(1), 28);
    EXPECT_EQ(m_enc->FecEncode_GetParam(0), 30);
    // Group sizes outside 8..76 are clamped to the nearer bound, and a log line records the
    // change.
    m_enc->FecEncode_SetParam(5, 1);
    EXPECT_EQ(log.Count("Set FEC group size:5 invalid will use:8 instead"), 1);
    EXPECT_EQ(m_enc->FecEncode_GetParam(1), 8);
    m_enc->FecEncode_SetParam(80, 1);
    EXPECT_EQ(log.Count("Set FEC group size:80 invalid will use:76 instead"), 1);
    EXPECT_EQ(m_enc->FecEncode_GetParam(1), 76);
    struct Case {
        int asked, used;
    };
    // A percentage below the accepted range falls back to the default 30 rather than to a bound;
    // above 100 it is capped at 100.
    for (Case c : {Case{5, 30}, Case{10, 10}, Case{55, 55}, Case{150, 100}}) {
        m_enc->FecEncode_SetParam(c.asked, 0);
        EXPECT_EQ(m_enc->FecEncode_GetParam(0), c.used) << c.asked;
    }
}

// After 5 packets of a group of 28 the size changes. Group 2 starts at position 0, and the
// unfinished first group gets no parity.
TEST_F(FecEncTest, ChangingTheGroupSizeStartsANewGroup) {
    for (int i = 0; i < 5; ++i) m_enc->Send(Payload(20, i));
    m_enc->FecEncode_SetParam(8, 1);
    for (int i = 0; i < 8; ++i) m_enc->Send(Payload(20, i));
    EXPECT_EQ(SizesOfGroups(), (std::vector<int>{28, 8}));
    EXPECT_EQ(m_enc->sent[5].fields.group, 2);
    EXPECT_EQ(m_enc->sent[5].fields.pos, 0);
    // 30 % of 8 is 2.4, rounded to 2 parity packets for the second group.
    EXPECT_EQ(m_enc->sent.size(), 5u + 8u + 2u);  // 8 x 30 % = 2.4: two parity packets
}

// A report packet is marked with group, size and position 0, and it uses up no position: the next
// media packet is at position 1.
TEST_F(FecEncTest, ReportsTakeNoPartInGroups) {
    m_enc->FecEncode_SetParam(8, 1);
    m_enc->Send(Payload(20, 1));
    m_enc->Send(Payload(28, 2), 0, 0, RTP_PT_REPORT);
    m_enc->Send(Payload(20, 3));
    const PacketFields& r = m_enc->sent[1].fields;
    EXPECT_EQ(r.group, 0);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(m_enc->sent[2].fields.pos, 1);
}

// When disabled, the group, size and position fields are still written and groups still advance
// every 8 packets. No parity is sent and no copy is requested.
TEST_F(FecEncTest, DisabledEncoderWritesFecBytesOnly) {
    m_enc->FecEncode_Disable();
    m_enc->FecEncode_SetParam(8, 1);
    for (int i = 0; i < 10; ++i) m_enc->Send(Payload(20, i));
    ASSERT_EQ(m_enc->sent.size(), 10u);  // no parity
    for (bool c : m_enc->copied) EXPECT_FALSE(c);
    EXPECT_EQ(m_enc->sent[7].fields.pos, 7);
    EXPECT_EQ(m_enc->sent[8].fields.group, 2);
    EXPECT_EQ(m_enc->sent[8].fields.pos, 0);
}

// A payload the encoder cannot code is sent without a copy and closes the current group, so the
// next media packet opens group 2 at position 0.
TEST_F(FecEncTest, OversizedPayloadIsSentWithoutFec) {
    kv::LogCapture log;
    m_enc->FecEncode_SetParam(8, 1);
    m_enc->Send(Payload(20, 1));
    m_enc->Send(Payload(2013, 2));
    EXPECT_EQ(log.Count("FEC FecEncode_encode: Packet buffer size 2013 is bigger than request:2013!"), 1);
    EXPECT_FALSE(m_enc->copied[1]);
    m_enc->Send(Payload(20, 3));
    EXPECT_EQ(m_enc->sent[2].fields.group, 2);  // a new group
    EXPECT_EQ(m_enc->sent[2].fields.pos, 0);
}

// ------------------------------------------------------ encoder to decoder --

class LossyLink : public CKvFecDecProcess {
public:
    // Decoder whose output is collected in order for comparison. Its buffers come from the shared
    // pool so that the leak check below covers them.
    explicit LossyLink(PacketBufMan* pool) : m_pool(pool) {}
    void FecDecode_Output(PacketBuffer* p) override {
        // Parity packets passed on as output are ignored; only media payloads are compared.
        if (p->payloadType == RTP_PT_FEC) return;
        out.emplace_back(p->Payload(), p->Payload() + p->payloadLen);
        seqs.push_back(p->seq);
    }
    PacketBuffer* FecDecode_NewBuffer() override { return PacketBufMan_Get(m_pool); }
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint16_t> seqs;

private:
    PacketBufMan* m_pool;
};

TEST_F(FecEncTest, EncoderOutputRebuildsThroughTheDecoder) {
    // 400 buffers are enough for every packet the decoder may hold at once.
    PacketBufMan* pool = PacketBufMan_CreateNew(400, "EndToEnd");
    {
        LossyLink link(pool);
        ASSERT_EQ(link.FecDecode_CreateNew(), 0);
        ASSERT_EQ(link.FecDecode_Start(), 0);
        std::vector<std::vector<uint8_t>> sentPayloads;
        for (int frame = 0; frame < 6; ++frame) {
            // Frames of 10, 33, 56, 79, 102 and 125 packets, with payloads of 200 to 1399 bytes.
            // Groups therefore vary both in size and in block length.
            const int packets = 10 + 23 * frame;
            for (int i = 0; i < packets; ++i) {
                sentPayloads.push_back(Payload(200 + (i * 97 + frame * 13) % 1200, frame * 1000 + i));
                m_enc->Send(sentPayloads.back(), packets, i);
            }
        }
        // Close the last group with packets outside any frame.
        while (m_enc->sent.back().fields.payloadType != RTP_PT_FEC) {
            sentPayloads.push_back(Payload(77, static_cast<int>(sentPayloads.size())));
            m_enc->Send(sentPayloads.back());
        }
        // Lose up to 30 % of every group, never more than its parity count.
        std::map<int, int> lostInGroup;
        for (size_t n = 0; n < m_enc->sent.size(); ++n) {
            const PacketFields& s = m_enc->sent[n].fields;
            // For a parity packet the size field is its parity count, not k, so k is set to 0
            // there and no budget applies.
            const int k = s.payloadType == RTP_PT_FEC ? 0 : s.size;
            // The budget is 30 % of k rounded to nearest, like the parity count: k = 64 gives
            // (1920 + 50) / 100 = 19, and k = 36 gives 11.
            const int budget = k ? (k * 30 + 50) / 100 : 0;
            // Drops every packet whose index leaves remainder 1 when divided by 3, until the
            // group's budget is used up; parity packets are always delivered.
            if (s.payloadType != RTP_PT_FEC && n % 3 == 1 && lostInGroup[s.group] < budget) {
                ++lostInGroup[s.group];
                continue;
            }
            // Rebuilds each delivered packet the way the receiving intake would, from the recorded
            // fields.
            PacketBuffer* p = fectest::MakePacket(pool, s);
            ASSERT_NE(p, nullptr);
            link.FecDecode_Put(p);
            p->Release();
        }
        // The last group is handed on when the next one starts.
        PacketFields tail;
        // A packet from the next group number, with a one-byte payload.
        tail.group = static_cast<uint8_t>(m_enc->sent.back().fields.group + 1);
        tail.size = 8;
        tail.payload = {1};
        tail.seq = 60000;
        PacketBuffer* p = fectest::MakePacket(pool, tail);
        link.FecDecode_Put(p);
        p->Release();
        // Drops the tail packet's own one-byte payload, the last entry in out.
        link.out.pop_back();
        // Every media payload must come out in sending order, the lost ones rebuilt from parity.
        EXPECT_EQ(link.out, sentPayloads);
        uint64_t handed = 0, total = 0;
        // The statistics are read but not checked.
        link.FecDecode_Statistics(&handed, &total);
        link.FecDecode_Stop();
    }
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(pool, &freeCount, &peak);
    // All 400 buffers must be back in the pool once the decoder is gone.
    EXPECT_EQ(freeCount, 400u);
    PacketBufMan_Destroy(pool);
}

// ------------------------------------------------- retransmission store --

class FecStoreTest : public FecEncTest {
protected:
    void SetUp() override {
        // A store of 12 slots, groups of 8, and 10 % parity: 0.8 rounds to one parity packet per
        // group.
        Make(kSlots);
        m_enc->FecEncode_SetParam(8, 1);
        m_enc->FecEncode_SetParam(10, 0);  // one parity packet per group
    }
    static constexpr int kSlots = 12;

    // The stored copy of a sent packet: its wire bytes, payload type + 100.
    std::vector<uint8_t> Resent(uint16_t seq) const {
        // A stored copy differs from the sent wire only in the payload type byte: the marker bit
        // is kept and the type is raised by 100 modulo 128, so 14 becomes 114. An unsent number
        // gives an empty vector.
        for (const Sent& s : m_enc->sent)
            if (s.fields.seq == seq) {
                std::vector<uint8_t> w = s.wire;
                w[1] = static_cast<uint8_t>((w[1] & 0x80) | (((w[1] & 0x7F) + 100) & 0x7F));
                return w;
            }
        return {};
    }
    // Inclusive range that steps with 16-bit wrap, so 65534..1 gives 65534, 65535, 0, 1. A first
    // number above last that does not wrap would walk almost the whole number space.
    std::vector<std::vector<uint8_t>> ResentRange(uint16_t first, uint16_t last) const {
        std::vector<std::vector<uint8_t>> v;
        for (uint16_t s = first;; ++s) {
            v.push_back(Resent(s));
            if (s == last) break;
        }
        return v;
    }
};

// A stream's first packets can be recovered too: before the store has
// filled once, whatever it holds is resent; numbers not sent yet are not.
TEST_F(FecStoreTest, HeldPacketsAreResentBeforeTheStoreFilledOnce) {
    kv::LogCapture log;
    for (int i = 0; i < 5; ++i) m_enc->Send(Payload(30, i));  // 100..104, no parity yet
    struct Case {
        uint16_t first, last;
        std::vector<std::vector<uint8_t>> expected;
    };
    const std::vector<Case> cases = {
        {101, 102, ResentRange(101, 102)},
        {100, 100, ResentRange(100, 100)},
        {98, 101, ResentRange(100, 101)},  // starts before the first packet sent: from the oldest on
        {104, 104, ResentRange(104, 104)},
        {104, 150, {}},  // reaches past the newest
        {200, 201, {}},  // not sent yet
    };
    // Each case gets a new request number, since a repeated number is ignored.
    uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        m_enc->resent.clear();
        m_enc->Request(number++, c.first, c.last);
        // The store grows by one packet per case. When the {104, 150} case is posted the newest is
        // 108, so the range still reaches past it.
        m_enc->Send(Payload(30, static_cast<int>(number)));  // serves the request, then is stored
        EXPECT_EQ(m_enc->resent, c.expected);
    }
    // Exactly the two cases that expect nothing are logged as refusals.
    EXPECT_EQ(log.CountContaining("Retrans request process failed with req("), 2);
}

TEST_F(FecStoreTest, ServesOneRequestPerEncodedPacket) {
    kv::FakeClock clock(777);
    kv::ScopedClock scoped(&clock);
    // 20 media packets plus one parity packet after each full group of 8 give numbers 100..121.
    for (int i = 0; i < 20; ++i) m_enc->Send(Payload(30 + i, i));  // 100.. with parity: store holds the last 12
    const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    const uint16_t oldest = static_cast<uint16_t>(newest - kSlots + 1);
    // Two requests are queued before any send. Each Send serves at most one, in arrival order.
    m_enc->Request(7, static_cast<uint16_t>(oldest + 2), static_cast<uint16_t>(oldest + 4));
    m_enc->Request(8, newest, newest);
    m_enc->Send(Payload(30, 50));
    EXPECT_EQ(m_enc->resent, ResentRange(oldest + 2, oldest + 4));
    m_enc->resent.clear();
    m_enc->Send(Payload(30, 51));
    EXPECT_EQ(m_enc->resent, ResentRange(newest, newest));
    // A resent packet keeps its sequence number; its payload type is 114.
    EXPECT_EQ(m_enc->resent[0][1] & 0x7F, 114);
    EXPECT_EQ((m_enc->resent[0][2] << 8) | m_enc->resent[0][3], newest);
    // The stored slot records the clock value at the time of storing, here the fake clock's 777.
    EXPECT_EQ(m_enc->FecEncode_StoreSlot(0)->unTick, 777u);
}

TEST_F(FecStoreTest, RequestsOutsideTheStore) {
    kv::LogCapture log;
    for (int i = 0; i < 30; ++i) m_enc->Send(Payload(30, i));
    const int newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    const int oldest = newest - kSlots + 1;
    // Entirely older than the oldest stored packet.
    m_enc->Request(1, static_cast<uint16_t>(oldest - 5), static_cast<uint16_t>(oldest - 1));
    m_enc->Send(Payload(30, 1));
    EXPECT_TRUE(m_enc->resent.empty());
    // (a request is served before the packet that serves it is stored)
    EXPECT_EQ(log.Count("Retrans request process failed with req(" + std::to_string(oldest - 5) + ":" +
                        std::to_string(oldest - 1) + ") buffer(" + std::to_string(oldest) + ":" +
                        std::to_string(newest) + ")!"),
              1);
    // Partly older: from the oldest on. The store has moved on by one packet;
    // the next send completes a group, so two more (media and parity) follow.
    const int o = oldest + 1, nw = newest + 3;
    // Starts 3 before the new oldest; only o and o + 1 are resent.
    m_enc->Request(2, static_cast<uint16_t>(o - 3), static_cast<uint16_t>(o + 1));
    m_enc->Send(Payload(30, 2));
    EXPECT_EQ(m_enc->resent, ResentRange(static_cast<uint16_t>(o), static_cast<uint16_t>(o + 1)));
    m_enc->resent.clear();
    // Beyond the newest.
    m_enc->Request(3, static_cast<uint16_t>(nw), static_cast<uint16_t>(nw + 40));
    // The range reaches 40 past the newest, so it is refused whole.
    m_enc->Send(Payload(30, 3));
    EXPECT_TRUE(m_enc->resent.empty());
    // The entirely-older and the beyond-the-newest requests are the two refusals.
    EXPECT_EQ(log.CountContaining("Retrans request process failed with req("), 2);
}

// Requests no receiver makes: wider than any gap it asks for (the whole
// number space, as a forged record would ask), or reaching past the newest.
// Each is refused whole; nothing is resent.
TEST_F(FecStoreTest, RequestsNoReceiverMakesAreRefusedWhole) {
    for (int i = 0; i < 30; ++i) m_enc->Send(Payload(30, i));
    const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    const uint16_t oldest = static_cast<uint16_t>(newest - kSlots + 1);
    struct Case {
        uint16_t first, last;
    };
    const Case cases[] = {
        {0, 65535},                                                            // every number
        {static_cast<uint16_t>(oldest - 100), newest},                         // 100 before the store too
        {static_cast<uint16_t>(newest + 1), static_cast<uint16_t>(oldest - 1)},  // everything but the store
        {static_cast<uint16_t>(oldest + 3), static_cast<uint16_t>(oldest + 1)},  // reversed
    };
    uint32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        // resent is never cleared here, so each check also covers every earlier case.
        m_enc->Request(number++, c.first, c.last);
        m_enc->Send(Payload(30, 1));
        EXPECT_TRUE(m_enc->resent.empty());
    }
}

// Resends are bounded per second whatever the requests ask; the bound
// refills with time.
TEST_F(FecStoreTest, ResendsAreBoundedPerSecond) {
    kv::FakeClock clock(1000);
    kv::ScopedClock scoped(&clock);
    // Start is called a second time, after the fake clock is installed.
    m_enc->FecEncode_Start();
    for (int i = 0; i < 30; ++i) m_enc->Send(Payload(30, i));
    uint32_t number = 1;
    size_t resent = 0;
    // Far more requests for the whole store than the bound allows, in no time.
    for (int i = 0; i < 2 * FEC_RESEND_PER_SECOND / kSlots; ++i) {
        const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
        m_enc->Request(number++, static_cast<uint16_t>(newest - kSlots + 1), newest);
        m_enc->Send(Payload(30, i));
    }
    resent = m_enc->resent.size();
    EXPECT_EQ(resent, static_cast<size_t>(FEC_RESEND_PER_SECOND));
    EXPECT_GT(m_enc->FecEncode_Throttled(), 0u);
    // 100 units of the fake clock restore a tenth of the bound, enough for one more whole-store
    // request of 12 packets.
    clock.Advance(100);  // a tenth of the bound comes back
    const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    m_enc->Request(number++, static_cast<uint16_t>(newest - kSlots + 1), newest);
    m_enc->Send(Payload(30, 0));
    EXPECT_EQ(m_enc->resent.size() - resent, static_cast<size_t>(kSlots));
}

TEST_F(FecStoreTest, StoreAcrossTheSequenceNumberWrap) {
    m_enc->nextSeq = 65530;
    // 12 media packets and one parity packet after the first 8 make 13 packets, numbered
    // 65530..65535 and then 0..6.
    for (int i = 0; i < 12; ++i) m_enc->Send(Payload(30, i));  // 65530 .. past 0, with parity
    const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    ASSERT_LT(newest, 65530);
    // The range crosses the wrap: 65534, 65535, 0 and 1.
    m_enc->Request(1, 65534, 1);
    m_enc->Send(Payload(30, 99));
    EXPECT_EQ(m_enc->resent, ResentRange(65534, 1));
}

TEST_F(FecStoreTest, RepeatedRequestsAreServedOnce) {
    kv::LogCapture log;
    for (int i = 0; i < 20; ++i) m_enc->Send(Payload(30, i));
    const uint16_t newest = static_cast<uint16_t>(m_enc->nextSeq - 1);
    // Three intakes with the same number: only the first is logged and queued.
    for (int repeat = 0; repeat < 3; ++repeat) m_enc->Request(42, newest, newest);
    EXPECT_EQ(log.CountContaining("Recv remote retrans request["), 1);
    m_enc->Send(Payload(30, 1));
    // The second send finds nothing left to serve, so only one packet is resent.
    m_enc->Send(Payload(30, 2));
    EXPECT_EQ(m_enc->resent.size(), 1u);
    // After twenty other requests the counter is forgotten.
    for (uint32_t n = 100; n < 120; ++n) m_enc->Request(n, 1, 1, 2);  // invalid type, still remembered
    EXPECT_EQ(log.Count("Recv remote nack request with invalid type:2!"), 20);
    m_enc->Request(42, newest, newest);
    EXPECT_EQ(log.CountContaining("Recv remote retrans request["), 2);
}

TEST_F(FecStoreTest, KeyFrameRequestsGoToTheOwner) {
    kv::LogCapture log;
    // The second request numbered 5 is a repeat and is dropped, so the owner is called twice.
    m_enc->Request(5, 0, 0, 1);
    m_enc->Request(5, 0, 0, 1);
    m_enc->Request(6, 0, 0, 1);
    EXPECT_EQ(m_enc->keyFrameRequests, 2);
    EXPECT_EQ(log.Count("Recv remote idr request!"), 2);
}

TEST_F(FecStoreTest, FailedSendsAreNotStored) {
    // 12 media packets plus one parity packet are more than the 12 slots, so the store is full
    // before the failing send.
    for (int i = 0; i < kSlots; ++i) m_enc->Send(Payload(30, i));
    m_enc->sendResult = -1;
    m_enc->Send(Payload(30, 99));
    m_enc->sendResult = 0;
    int stored = 0;
    for (int i = 0; i < m_enc->FecEncode_StoreSlots(); ++i)
        if (m_enc->FecEncode_StoreSlot(i)->unMarker == FEC_STORE_MARKER) ++stored;
    EXPECT_EQ(stored, kSlots);
    // The failed packet adds no parity, so nextSeq - 1 is its number.
    const uint16_t failedSeq = static_cast<uint16_t>(m_enc->nextSeq - 1);
    for (int i = 0; i < m_enc->FecEncode_StoreSlots(); ++i)
        EXPECT_NE(m_enc->FecEncode_StoreSlot(i)->usSeq, failedSeq);
}

// Requests arrive on the request channel's thread while the sending thread
// encodes. Each request asks for a packet older than the store, so serving it
// logs one refusal; the intake posts the next request once the previous one
// was served. Every request must be served exactly once. (Also the case the
// thread sanitizer checks the two locks with.)
TEST_F(FecStoreTest, RequestsFromAnotherThread) {
    kv::LogCapture log;
    // A request for 0..0 is older than anything stored once 24 packets have been sent, so each one
    // is refused with this log line.
    const std::string served = "Retrans request process failed with req(0:0)";
    for (int i = 0; i < 2 * kSlots; ++i) m_enc->Send(Payload(30, i));
    constexpr int kRequests = 50;
    std::atomic<bool> done{false};
    std::atomic<int> posted{0};
    std::thread intake([&] {
        for (int n = 1; n <= kRequests && !done; ++n) {
            while (!done && log.CountContaining(served) < n - 1) std::this_thread::yield();
            if (done) break;
            m_enc->Request(static_cast<uint32_t>(n), 0, 0);
            posted = n;
        }
    });
    // The cap on iterations ends the loop even if the intake stalls.
    for (int i = 0; i < 200000 && posted < kRequests; ++i) m_enc->Send(Payload(30, i));
    done = true;
    intake.join();
    // The last request posted may still be waiting; one more send serves it.
    m_enc->Send(Payload(30, 1));  // serves the last one
    EXPECT_EQ(log.CountContaining(served), posted.load());
    EXPECT_GT(posted.load(), 0);
    EXPECT_TRUE(m_enc->resent.empty());
}

// With no store, both resend and key frame requests are ignored: the owner is never called.
TEST_F(FecEncTest, WithoutStoreRequestsAreIgnored) {
    m_enc->Request(1, 1, 2);
    m_enc->Request(2, 0, 0, 1);
    EXPECT_EQ(m_enc->keyFrameRequests, 0);
    EXPECT_EQ(m_enc->FecEncode_StoreSlots(), 0);
}

}  // namespace

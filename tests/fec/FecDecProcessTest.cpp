// The FEC group decoder, driven through its virtual operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FecTestUtil.h"
#include "KvFecDecProcess.h"
#include "LogCapture.h"

namespace {

using fectest::Group;
using fectest::MakeGroup;
using fectest::PacketFields;

struct Seen {
    uint16_t seq;
    uint32_t timestamp;
    uint8_t payloadType, marker, group, size, pos;
    uint32_t headerLen;
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
};

class FakeFecDec : public CKvFecDecProcess {
public:
    explicit FakeFecDec(PacketBufMan* pool) : m_pool(pool) {}

    void FecDecode_OnLoss() override { ++losses; }
    void FecDecode_Output(PacketBuffer* p) override {
        Seen s{p->seq,    p->timestamp, p->payloadType, p->marker, p->fecGroup, p->fecGroupSize, p->fecPos,
               p->headerLen, {},        {}};
        s.header.assign(p->Payload() - p->headerLen, p->Payload());
        s.payload.assign(p->Payload(), p->Payload() + p->payloadLen);
        out.push_back(s);
        if (p->payloadType != RTP_PT_FEC) ++m_ullHandedOn;
        if (onOutput) onOutput(p);
    }
    PacketBuffer* FecDecode_NewBuffer() override { return failNewBuffer ? nullptr : PacketBufMan_Get(m_pool); }

    std::vector<uint16_t> Seqs() const {
        std::vector<uint16_t> v;
        for (auto& s : out) v.push_back(s.seq);
        return v;
    }

    int losses = 0;
    bool failNewBuffer = false;
    std::vector<Seen> out;
    std::function<void(PacketBuffer*)> onOutput;

private:
    PacketBufMan* m_pool;
};

constexpr uint32_t kPoolSize = 300;

class FecDecTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pool = PacketBufMan_CreateNew(kPoolSize, "FecDecTest");
        ASSERT_NE(m_pool, nullptr);
        m_dec = std::make_unique<FakeFecDec>(m_pool);
        ASSERT_EQ(m_dec->FecDecode_CreateNew(), 0);
        ASSERT_EQ(m_dec->FecDecode_Start(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(m_dec->FecDecode_Stop(), 0);
        m_dec.reset();
        uint32_t freeCount = 0, peak = 0;
        PacketBufMan_Status(m_pool, &freeCount, &peak);
        EXPECT_EQ(freeCount, kPoolSize) << "buffers leaked";
        PacketBufMan_Destroy(m_pool);
    }

    // Feeds one packet the way the reordering stage does: put, then release
    // its own reference.
    void Feed(const PacketFields& s) {
        PacketBuffer* p = fectest::MakePacket(m_pool, s);
        ASSERT_NE(p, nullptr);
        m_dec->FecDecode_Put(p);
        p->Release();
    }
    // Feeds a group's packets by index: 0..k-1 media, k.. parity; others lost.
    void FeedGroup(const Group& g, const std::vector<int>& indexes) {
        const int k = static_cast<int>(g.media.size());
        for (int i : indexes) Feed(i < k ? g.media[i] : g.parity[i - k]);
    }
    // A complete group just before the one under test, so that the decoder
    // is past its start (it joins the stream at a position-0 packet).
    void WarmUp(uint8_t groupNo, uint16_t firstSeq) {
        Group w = MakeGroup(groupNo, 3, 1, firstSeq, {40}, 99);
        FeedGroup(w, {0, 1, 2, 3});
        m_dec->out.clear();
    }
    uint64_t Lost() {
        uint64_t handed = 0, total = 0;
        m_dec->FecDecode_Statistics(&handed, &total);
        return total - handed;
    }

    PacketBufMan* m_pool = nullptr;
    std::unique_ptr<FakeFecDec> m_dec;
};

// ---------------------------------------------------------- group sequences --

struct SequenceCase {
    const char* name;
    int k, m;
    std::vector<int> fed;               // indexes into the group (k.. parity)
    std::vector<int> outAfterEach;      // outputs counted after each fed packet
    std::vector<int> finalOrder;        // indexes handed on by the end of the group
    int lostAtNextGroup;
};

class FecDecSequenceTest : public FecDecTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(FecDecSequenceTest, HandsOnInPositionOrder) {
    const SequenceCase& c = GetParam();
    kv::LogCapture log;
    WarmUp(9, 990);
    Group g = MakeGroup(10, c.k, c.m, 1000, {300, 120, 999, 45}, 1);
    for (size_t n = 0; n < c.fed.size(); ++n) {
        FeedGroup(g, {c.fed[n]});
        EXPECT_EQ(static_cast<int>(m_dec->out.size()), c.outAfterEach[n]) << "after packet " << c.fed[n];
    }
    std::vector<uint16_t> want;
    for (int i : c.finalOrder) want.push_back(static_cast<uint16_t>(1000 + i));
    // Every media packet handed on is byte for byte the one sent.
    Group next = MakeGroup(11, c.k, c.m, static_cast<uint16_t>(1000 + c.k + c.m), {100}, 2);
    FeedGroup(next, {0});
    want.push_back(next.media[0].seq);
    EXPECT_EQ(m_dec->Seqs(), want);
    for (const Seen& s : m_dec->out) {
        if (s.payloadType == RTP_PT_FEC || s.group != 10) continue;
        const PacketFields& sent = g.media[s.pos];
        EXPECT_EQ(s.payload, sent.payload) << "position " << int(s.pos);
        EXPECT_EQ(s.header, fectest::RtpHeader(sent));
        EXPECT_EQ(s.seq, sent.seq);
        EXPECT_EQ(s.timestamp, sent.timestamp);
        EXPECT_EQ(s.payloadType, 14);
        EXPECT_EQ(s.marker, sent.marker);
        EXPECT_EQ(s.headerLen, 20u);
        EXPECT_EQ(s.size, c.k);
    }
    EXPECT_EQ(Lost(), static_cast<uint64_t>(c.lostAtNextGroup));
    EXPECT_EQ(m_dec->losses > 0, c.lostAtNextGroup > 0);
    EXPECT_EQ(log.CountContaining("Packet Lost....FEC Can not Recovery"), c.lostAtNextGroup > 0 ? 1 : 0);
}

const SequenceCase kSequences[] = {
    {"InOrder", 4, 2, {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, 0},
    {"OneLostRebuilt", 4, 2, {0, 2, 3, 4, 5}, {1, 1, 1, 5, 6}, {0, 1, 2, 3, 4, 5}, 0},
    {"FirstLostRebuilt", 4, 2, {1, 2, 3, 4, 5}, {0, 0, 0, 5, 6}, {0, 1, 2, 3, 4, 5}, 0},
    {"LastLostRebuilt", 4, 2, {0, 1, 2, 4}, {1, 2, 3, 5}, {0, 1, 2, 3, 4}, 0},
    {"TwoLostBothParity", 6, 2, {0, 2, 4, 5, 6, 7}, {1, 1, 1, 1, 1, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
    {"TwoLostOneParity", 4, 1, {0, 3, 4}, {1, 1, 1}, {0, 3, 4}, 2},
    {"ParityLostOnly", 4, 2, {0, 1, 2, 3, 5}, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 5}, 0},
    // 1 comes back late (a retransmission) and both parity packets are lost:
    // with every media packet in, the group goes on at once instead of
    // waiting for a parity packet or the next group (at a stream's end there
    // is none).
    {"LostOneResentNoParity", 4, 2, {0, 2, 3, 1}, {1, 1, 1, 4}, {0, 1, 2, 3}, 0},
    {"FirstResentNoParity", 4, 2, {1, 2, 3, 0}, {0, 0, 0, 4}, {0, 1, 2, 3}, 0},
    // 0 comes late while 2 is still missing: the group stays held and 2 is
    // rebuilt at the first parity packet.
    {"FirstLateMiddleRebuilt", 4, 2, {1, 3, 0, 4}, {0, 0, 0, 5}, {0, 1, 2, 3, 4}, 0},
    // Parity alone, fewer than k: not stored, nothing to hand on, no loss
    // counted here (the reordering stage asks for the media packets).
    {"NothingButParity", 4, 2, {4, 5}, {0, 0}, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Groups, FecDecSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- group numbers --

TEST_F(FecDecTest, GroupNumberWrapAndSkips) {
    kv::LogCapture log;
    struct Step {
        uint8_t group;
        uint64_t lostAfter;
    };
    const int k = 5;
    // 254, 255, 1 follow each other; 1 -> 3 skips one group; 3 -> 254 skips
    // 250; 254 -> 2 skips 255 and 1; a complete group each time.
    const Step steps[] = {{254, 0}, {255, 0}, {1, 0}, {3, 5}, {254, 5 + 250 * 5}, {2, 5 + 250 * 5 + 2 * 5}};
    uint16_t seq = 100;
    for (const Step& st : steps) {
        Group g = MakeGroup(st.group, k, 2, seq, {50}, st.group);
        FeedGroup(g, {0, 1, 2, 3, 4, 5, 6});
        seq = static_cast<uint16_t>(seq + 7);
        EXPECT_EQ(Lost(), st.lostAfter) << "at group " << int(st.group);
    }
    EXPECT_EQ(log.CountContaining("FEC GroupNo(GroupSize=5) Changed UnNormal"), 3);
    EXPECT_EQ(log.Count("FEC GroupNo(GroupSize=5) Changed UnNormal Last=254, Now=2(seq:135)"), 1);
}

TEST_F(FecDecTest, GroupsOfEightAreCountedWithoutMessages) {
    kv::LogCapture log;
    Group a = MakeGroup(5, 8, 2, 0, {50}, 1);
    FeedGroup(a, {0, 1, 3, 8});  // 2 and 4..7 lost, one parity: cannot rebuild
    Group b = MakeGroup(7, 8, 2, 20, {50}, 2);
    FeedGroup(b, {0});
    EXPECT_EQ(Lost(), 8u - 3u + 8u);
    EXPECT_EQ(log.CountContaining("Packet Lost"), 0);
    EXPECT_EQ(log.CountContaining("Changed UnNormal"), 0);
}

// ----------------------------------------------------------- invalid input --

TEST_F(FecDecTest, InvalidFecBytesPassUnchanged) {
    kv::LogCapture log;
    struct Bad {
        uint8_t size, pos;
    };
    uint16_t seq = 1;
    for (Bad b : {Bad{80, 0}, Bad{0, 0}, Bad{4, 4}, Bad{77, 3}}) {
        PacketFields s;
        s.seq = seq++;
        s.group = 3;
        s.size = b.size;
        s.pos = b.pos;
        s.payload = {1, 2, 3};
        Feed(s);
        EXPECT_EQ(log.Count("FEC Dec recv invalid packet with group size:" + std::to_string(b.size) +
                            " group pos:" + std::to_string(b.pos) + "!"),
                  1);
    }
    ASSERT_EQ(m_dec->out.size(), 4u);
    EXPECT_EQ(m_dec->out[0].size, 80);
    EXPECT_EQ(m_dec->out[0].payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FecDecTest, ReportsEmptyPacketsAndStoppedOrDisabledDecoderPassEverything) {
    PacketFields report;
    report.payloadType = RTP_PT_REPORT;
    report.payload = {9, 9};
    Feed(report);
    PacketFields empty;
    empty.group = 1;
    empty.size = 4;
    empty.pos = 2;  // would open no group and be held otherwise
    Feed(empty);
    EXPECT_EQ(m_dec->out.size(), 2u);

    m_dec->FecDecode_Disable();
    Group g = MakeGroup(9, 4, 2, 50, {60}, 3);
    FeedGroup(g, {1, 3, 4});
    EXPECT_EQ(m_dec->out.size(), 5u);
    PacketBuffer* p = fectest::MakePacket(m_pool, g.media[2]);
    EXPECT_EQ(m_dec->FecDecode_GapCheck(p), 1);
    EXPECT_EQ(m_dec->FecDecode_cannotRecover(p), 1);
    p->Release();
}

TEST_F(FecDecTest, ReportAfterAHeldGroupsLastPacketHandsTheGroupOn) {
    // 1 and both parity packets lost: 2 and 3 are held. With no parity packet
    // seen, up to k = 4 parity packets may follow (numbers up to 1007). A
    // report numbered inside that range changes nothing; one numbered after
    // it (the stream has moved past the group, as at the end of a stream)
    // hands 2 and 3 on at once and counts 1 lost.
    kv::LogCapture log;
    WarmUp(9, 990);
    Group g = MakeGroup(10, 4, 2, 1000, {300, 120, 999, 45}, 1);
    FeedGroup(g, {0, 2, 3});
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{1000}));
    PacketFields report;
    report.payloadType = RTP_PT_REPORT;
    report.payload = {9, 9};
    report.seq = 1005;  // the second parity packet's number
    Feed(report);
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{1000, 1005}));
    EXPECT_EQ(Lost(), 0u);
    report.seq = 1007;
    Feed(report);
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{1000, 1005, 1007}));
    report.seq = 1008;
    Feed(report);
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{1000, 1005, 1007, 1002, 1003, 1008}));
    EXPECT_EQ(Lost(), 1u);
    EXPECT_EQ(log.CountContaining("Packet Lost....FEC Can not Recovery"), 1);
    // The next group opens normally and counts nothing twice.
    Group next = MakeGroup(11, 4, 2, 1009, {100}, 2);
    FeedGroup(next, {0});
    EXPECT_EQ(m_dec->out.back().seq, 1009);
    EXPECT_EQ(Lost(), 1u);
    EXPECT_EQ(log.CountContaining("Packet Lost....FEC Can not Recovery"), 1);
}

TEST_F(FecDecTest, PacketsBeforeTheFirstGroupStartPassThrough) {
    Group g = MakeGroup(9, 4, 2, 50, {60}, 3);
    FeedGroup(g, {2, 3});  // mid-group join: no group opened yet
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{52, 53}));
    int k = 0, m = 0;
    EXPECT_FALSE(m_dec->FecDecode_GroupParams(&k, &m));
    FeedGroup(g, {4, 5});  // parity index 0 opens the group; fewer than k: not kept
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{52, 53}));
    Group h = MakeGroup(10, 4, 2, 56, {60}, 4);
    FeedGroup(h, {0, 1});
    EXPECT_TRUE(m_dec->FecDecode_GroupParams(&k, &m));
    EXPECT_EQ(k, 4);
    EXPECT_EQ(Lost(), 0u);
}

// -------------------------------------------------------- rebuilt packets --

TEST_F(FecDecTest, WatermarkInsidePayloadCutsTheRebuiltUnit) {
    WarmUp(19, 0);
    Group g = MakeGroup(20, 4, 2, 10, {200}, 5);
    // Packet 1 carries the watermark pattern in the middle of its payload.
    std::copy(kFecWatermark, kFecWatermark + FEC_WATERMARK_LEN, g.media[1].payload.begin() + 50);
    fectest::SetParity(g, fectest::Units(g), 2, 10);
    FeedGroup(g, {0, 2, 3, 4});
    ASSERT_EQ(m_dec->out.size(), 5u);
    const Seen& rebuilt = m_dec->out[1];
    EXPECT_EQ(rebuilt.seq, 11);
    EXPECT_EQ(rebuilt.payload, std::vector<uint8_t>(g.media[1].payload.begin(), g.media[1].payload.begin() + 50));
}

// What the receiver makes of a rebuilt unit that fails a check: the parity is
// computed over a damaged unit 1, and unit 1 is lost.
struct DamageCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
};

class FecDecDamageTest : public FecDecTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FecDecDamageTest, RebuiltUnitIsDropped) {
    kv::LogCapture log;
    WarmUp(31, 0);
    Group g = MakeGroup(32, 4, 2, 10, {100}, 6);
    auto units = fectest::Units(g);
    GetParam().damage(units[1]);
    fectest::SetParity(g, units, 2, 10);
    FeedGroup(g, {0, 2, 3, 4});
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{10, 12, 13, 14}));
    EXPECT_EQ(log.Count(GetParam().message), 1);
}

const DamageCase kDamage[] = {
    {"ExtensionType", [](std::vector<uint8_t>& u) { u[13] = 19; }, "Recover data error, exten =19, not 18!\n"},
    {"NoExtension", [](std::vector<uint8_t>& u) { u[0] = 0x80; }, "Recover data error, exten =0, not 18!\n"},
    {"Position", [](std::vector<uint8_t>& u) { u[18] = 2; },
     "Recover data error, group = 32(32), size = 4(4), pos = 2(1)"},
    {"Group", [](std::vector<uint8_t>& u) { u[16] = 7; },
     "Recover data error, group = 7(32), size = 4(4), pos = 1(1)"},
    {"HeaderTooLong", [](std::vector<uint8_t>& u) { u[15] = 50; }, "Recover data error, header length 216 invalid!"},
    {"NoWatermark", [](std::vector<uint8_t>& u) { u[u.size() - 1] = 0; }, "Fec Recover data error, not find watermark "},
};

INSTANTIATE_TEST_SUITE_P(Damage, FecDecDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FecDecTest, ResentPacketInTheGroupStillRebuildsAnother) {
    WarmUp(39, 0);
    Group g = MakeGroup(40, 5, 2, 10, {300, 200}, 10);
    PacketFields resent = g.media[2];
    resent.payloadType = 114;  // the copy from the sender's retransmission store
    FeedGroup(g, {0, 1});
    Feed(resent);
    FeedGroup(g, {4, 5});
    ASSERT_EQ(m_dec->out.size(), 6u);
    EXPECT_EQ(m_dec->out[3].seq, 13);
    EXPECT_EQ(m_dec->out[3].payload, g.media[3].payload);
}

TEST_F(FecDecTest, BytesChangedDownstreamAreRestoredForDecodingAndPutBack) {
    // The next stage scribbles over the header area of every packet it gets.
    WarmUp(49, 0);
    m_dec->onOutput = [](PacketBuffer* p) {
        if (p->payloadType != RTP_PT_FEC) std::memset(p->data, 0x5C, KV_PACKET_HEADER_ROOM);
    };
    Group g = MakeGroup(50, 4, 2, 10, {300}, 11);
    PacketBuffer* p0 = fectest::MakePacket(m_pool, g.media[0]);
    m_dec->FecDecode_Put(p0);  // handed on and scribbled; still held by the group
    FeedGroup(g, {2, 3});
    const uint8_t scribbled = p0->data[10];
    FeedGroup(g, {4});
    ASSERT_EQ(m_dec->out.size(), 5u);
    EXPECT_EQ(m_dec->out[1].payload, g.media[1].payload);
    EXPECT_EQ(p0->data[10], scribbled);  // put back as the next stage left it
    p0->Release();
}

TEST_F(FecDecTest, RecoveryWaitsForBuffersAndRetries) {
    kv::LogCapture log;
    WarmUp(59, 0);
    Group g = MakeGroup(60, 6, 3, 10, {80}, 12);
    m_dec->failNewBuffer = true;
    FeedGroup(g, {0, 2, 4, 5, 6, 7});  // 1 and 3 lost; 6 packets in, but no buffer
    EXPECT_EQ(log.Count("Fec Dec No enough packet buffer for RecoverParity!"), 1);
    EXPECT_EQ(m_dec->out.size(), 1u);
    m_dec->failNewBuffer = false;
    FeedGroup(g, {8});
    EXPECT_EQ(m_dec->Seqs(), (std::vector<uint16_t>{10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(FecDecTest, LargestGroupsRebuild) {
    WarmUp(69, 0);
    Group g = MakeGroup(70, MAX_GROUP_SIZE, MAX_GROUP_SIZE, 60000, {1200, 17, 2012 - 30}, 13);
    std::vector<int> fed;
    for (int i = 0; i < 2 * MAX_GROUP_SIZE; ++i)
        if (i % 2 == 1) fed.push_back(i);  // every other packet
    FeedGroup(g, fed);
    ASSERT_GE(m_dec->out.size(), static_cast<size_t>(MAX_GROUP_SIZE));
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        ASSERT_EQ(m_dec->out[i].seq, static_cast<uint16_t>(60000 + i));
        ASSERT_EQ(m_dec->out[i].payload, g.media[i].payload);
    }
}

// ------------------------------------------------ questions of the reorderer --

TEST_F(FecDecTest, GapCheck) {
    kv::LogCapture log;
    Group g = MakeGroup(7, 4, 2, 10, {50}, 14);
    Group n = MakeGroup(8, 4, 2, 16, {50}, 15);
    Group far = MakeGroup(10, 4, 2, 30, {50}, 16);
    auto gap = [&](const PacketFields& s) {
        PacketBuffer* p = fectest::MakePacket(m_pool, s);
        const int r = m_dec->FecDecode_GapCheck(p);
        p->Release();
        return r;
    };
    FeedGroup(g, {0, 1, 2});
    EXPECT_EQ(gap(n.media[0]), 1);  // group 7 has only 3 of 4
    EXPECT_EQ(gap(g.parity[1]), 1);  // media 3 not handed on
    FeedGroup(g, {3});
    EXPECT_EQ(gap(n.media[0]), 0);  // only parity of group 7 in the gap
    EXPECT_EQ(gap(g.parity[1]), 0);
    EXPECT_EQ(gap(n.media[1]), 1);
    EXPECT_EQ(gap(n.parity[0]), 1);
    EXPECT_EQ(gap(far.media[0]), 1);
    PacketFields report;
    report.payloadType = RTP_PT_REPORT;
    report.payload = {1};
    EXPECT_EQ(gap(report), 1);
    PacketFields bad = n.media[0];
    bad.size = 90;
    EXPECT_EQ(gap(bad), 1);
    EXPECT_EQ(log.CountContaining("FEC Dec recv invalid packet with group size:90"), 1);
}

struct RecoverCase {
    const char* name;
    std::vector<int> fed;  // of group 7 (k = 6, m = 3)
    int group;             // group of the asked packet: 7, 8 or 9
    int index;             // 0..k-1 media, k.. parity
    int want;
    int askedK = 6;        // size and parity count of the asked packet's group
    int askedM = 3;
};

class FecDecCannotRecoverTest : public FecDecTest, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(FecDecCannotRecoverTest, Answers) {
    const RecoverCase& c = GetParam();
    Group cur = MakeGroup(7, 6, 3, 100, {50}, 17);
    FeedGroup(cur, c.fed);
    Group asked = MakeGroup(static_cast<uint8_t>(c.group), static_cast<uint8_t>(c.askedK),
                            static_cast<uint8_t>(c.askedM), 200, {50}, 18);
    const PacketFields& s = c.index < c.askedK ? asked.media[c.index] : asked.parity[c.index - c.askedK];
    PacketBuffer* p = fectest::MakePacket(m_pool, s);
    EXPECT_EQ(m_dec->FecDecode_cannotRecover(p), c.want);
    p->Release();
}

const RecoverCase kRecoverCases[] = {
    // Same group, media: d = pos - received media; 1 when d >= parity count.
    {"MediaGapCoverable", {0, 1, 6}, 7, 4, 0},      // d = 4 - 2 = 2 < 3
    {"MediaGapTooWide", {0, 1, 6}, 7, 5, 1},        // d = 3 >= 3
    {"MediaNoParitySeen", {0, 1}, 7, 5, 0},         // count 0
    // Same group, parity: d1 = k - media, d2 = index - parity received.
    {"ParityCoverable", {0, 1, 2, 3, 6}, 7, 7, 0},  // d1 = 2, d2 = 0 < 3
    {"ParityTooMany", {0, 1, 6}, 7, 8, 1},          // d1 = 4, d2 = 1: 5 >= 3
    {"ParityExactLast", {0, 1, 2, 3, 6}, 7, 8, 0},  // d1 + d2 = 2 + 1 = count, the last index
    {"ParityExactNotLast", {0, 1, 2, 6}, 7, 7, 1},  // d1 + d2 = 3 + 0 = count, index 1
    // Next group.
    {"NextGroupShort", {0, 1, 2}, 8, 0, 1},         // 3 of 6 in group 7
    {"NextGroupFine", {0, 1, 2, 3, 4, 5}, 8, 0, 0},
    {"NextGroupParityAskedFirst", {0, 1, 2, 3, 4, 5, 6}, 8, 7, 1},
    {"NextGroupMediaBeyondParity", {0, 1, 2, 3, 4, 5, 6}, 8, 4, 1},  // pos 4 >= count 3
    {"FarGroup", {0, 1, 2, 3, 4, 5}, 9, 0, 1},
    // Groups end with frames, so a group's parity count follows its own size:
    // 3 of 6 is a redundancy of 42 % or more, which gives a group of 3 one
    // parity packet, not the last group's 3.
    {"NextSmallerGroupMediaBeyondItsParity", {0, 1, 2, 3, 4, 5, 6}, 8, 1, 1, 3, 1},
    {"NextSmallerGroupFirstMedia", {0, 1, 2, 3, 4, 5, 6}, 8, 0, 0, 3, 1},
    {"NextLargerGroupMediaWithinItsParity", {0, 1, 2, 3, 4, 5, 6}, 8, 4, 0, 12, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, FecDecCannotRecoverTest, ::testing::ValuesIn(kRecoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FecDecTest, CannotRecoverReportsAndInvalid) {
    kv::LogCapture log;
    PacketFields report;
    report.payloadType = RTP_PT_REPORT;
    report.payload = {1};
    PacketBuffer* p = fectest::MakePacket(m_pool, report);
    EXPECT_EQ(m_dec->FecDecode_cannotRecover(p), 1);
    p->payloadType = RTP_PT_REPORT_RESENT;
    EXPECT_EQ(m_dec->FecDecode_cannotRecover(p), 1);
    p->payloadType = 14;
    p->fecGroupSize = 0;
    EXPECT_EQ(m_dec->FecDecode_cannotRecover(p), 0);
    EXPECT_EQ(log.Count("FEC Dec recv invalid packet with group size:0 group pos:0!"), 1);
    p->Release();
}

// -------------------------------------------------------------- counters --

TEST_F(FecDecTest, StatisticsAndParameters) {
    kv::LogCapture log;
    uint64_t handed = 7, total = 7;
    m_dec->FecDecode_Statistics(&handed, &total);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(total, 1u);
    Group g = MakeGroup(1, 4, 1, 0, {50}, 19);
    FeedGroup(g, {0, 3, 4});
    Group h = MakeGroup(2, 4, 1, 5, {50}, 20);
    FeedGroup(h, {0, 1});
    m_dec->FecDecode_Statistics(&handed, &total);
    EXPECT_EQ(handed, 4u);  // 0, 3 of group 1; 0, 1 of group 2
    EXPECT_EQ(total, 6u);
    int k = 0, m = 0;
    ASSERT_TRUE(m_dec->FecDecode_GroupParams(&k, &m));
    EXPECT_EQ(k, 4);
    EXPECT_EQ(m, 1);
    m_dec->FecDecode_SetParam(3);
    m_dec->FecDecode_GetParam(4);
    EXPECT_EQ(log.Count("FEC Set Param type=3"), 1);
    EXPECT_EQ(log.Count("FEC Get Param type=4"), 1);
    // A second start changes nothing; a stop and start clears the counters.
    EXPECT_EQ(m_dec->FecDecode_Start(), 0);
    m_dec->FecDecode_Statistics(&handed, &total);
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(m_dec->FecDecode_Stop(), 0);
    EXPECT_EQ(m_dec->FecDecode_Start(), 0);
    m_dec->FecDecode_Statistics(&handed, &total);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(total, 1u);
}

}  // namespace

// The channel (block layer over the channel core): slices into units, block
// checks, reports, redundancy and round trip, with hand-made datagrams and
// two channels wired back to back. Time comes from a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "KvRTPSliceCommn.h"
#include "LinkTestUtil.h"
#include "LogCapture.h"

namespace {

using linktest::Bytes;

struct Units {
    std::vector<Bytes> got;
    // Callback for delivered units: self is the Units object, and each call stores a copy of
    // length bytes.
    static int Data(void* self, int length, const uint8_t* data) {
        static_cast<Units*>(self)->got.emplace_back(data, data + length);
        return 0;
    }
};

class ChannelTest : public ::testing::Test {
protected:
    // The fake clock reads 50000 at the start and moves only through Advance, in milliseconds.
    // Members are built in declaration order, so units exists before receive is given its address.
    kv::FakeClock clock{50000};
    kv::ScopedClock scoped{&clock};
    kv::LogCapture log;
    Units units;
    CKvCommReciveProcess receive{&Units::Data, nullptr, &units};
    linktest::Wire wire;

    // A receiving channel that gives gaps up at once and passes packets
    // through the FEC decoder untouched, so that each datagram's effect is seen
    // right away.
    void OpenPlainReceiver(CKvRTPSliceCommn& ch, int sliceMode) {
        // Every receiver in a test shares receive, so units.got collects what each channel
        // delivers.
        ASSERT_EQ(1, ch.Create(sliceMode, &receive, nullptr, &linktest::Wire::Hook, &wire));
        ch.SetReorderDepth(0);
        ch.EnableFecDecoding(false);
    }
    void Feed(CKvRTPSliceCommn& ch, const Bytes& d) {
        // Feeds a copy, so the datagram the caller built stays unchanged whatever the channel does
        // with the buffer it is given.
        Bytes copy = d;
        ch.InputRtpData(copy.data(), static_cast<int>(copy.size()));
    }
};

TEST_F(ChannelTest, UnitOfThreeSlicesCrossesTwoChannels) {
    CKvRTPSliceCommn tx(0, KV_RTP_PT_VIDEO, "Video", &clock);
    CKvRTPSliceCommn rx(0, KV_RTP_PT_VIDEO, "Video", &clock);
    linktest::Wire txWire;
    // The transmit wire feeds rx directly, so the unit is delivered before SendSlices returns.
    txWire.forward = [&](const Bytes& d) { Feed(rx, d); };
    ASSERT_EQ(1, tx.Create(1, nullptr, nullptr, &linktest::Wire::Hook, &txWire));
    ASSERT_EQ(1, rx.Create(1, &receive, nullptr, &linktest::Wire::Hook, &wire));
    const Bytes unit = linktest::Pattern(2500, 3);
    ASSERT_EQ(1, tx.SendSlices(unit.data(), static_cast<int>(unit.size()), 1, 0));
    ASSERT_EQ(1u, units.got.size());
    EXPECT_EQ(unit, units.got[0]);
    EXPECT_EQ(3u, txWire.CountType(KV_RTP_PT_VIDEO));  // 1000 + 1000 + 500 bytes of slices
    tx.Close();
    rx.Close();
    // After Close, both channels must have every pool buffer back.
    EXPECT_EQ(0u, rx.PoolBuffersMissingAtClose());
    EXPECT_EQ(0u, tx.PoolBuffersMissingAtClose());
}

// One slice: its datagram sequence number, the unit (frame) it belongs to, that unit's slice
// count, its index, and its payload length.
struct SliceIn {
    uint16_t seq;
    uint32_t frame, count, index, len;
};
struct SliceCase {
    const char* name;
    std::vector<SliceIn> in;
    std::vector<uint32_t> unitLengths;  // delivered, in order
    // The number of "packet lost" log lines expected.
    int lostLogs;
};

class ChannelSliceTable : public ChannelTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(ChannelSliceTable, DeliversUnitsFromSlices) {
    const SliceCase& c = GetParam();
    CKvRTPSliceCommn rx(0, KV_RTP_PT_VIDEO, "Video", &clock);
    OpenPlainReceiver(rx, 1);
    // Each slice's payload is a pattern seeded by its frame number. It is wrapped in a slice block
    // and then in a datagram with the given sequence number.
    for (const auto& s : c.in)
        Feed(rx, linktest::Datagram(KV_RTP_PT_VIDEO, s.seq,
                                    linktest::SliceBlock(linktest::Pattern(s.len, s.frame), s.frame, s.count, s.index)));
    std::vector<uint32_t> lengths;
    for (const auto& u : units.got) lengths.push_back(static_cast<uint32_t>(u.size()));
    EXPECT_EQ(c.unitLengths, lengths);
    EXPECT_EQ(c.lostLogs, log.CountContaining("packet lost, last packet:"));
}

// LostMiddleSlice delivers the 2000 bytes that arrived and logs one loss. In TailLostThenNextUnit
// the last slice never comes, and sequence 4 brings unit 1 out at 2000 bytes ahead of unit 2. A
// unit whose only slice seen has index 1 is not delivered and logs no loss.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelSliceTable,
    ::testing::Values(SliceCase{"ThreeSlices", {{1, 1, 3, 0, 1000}, {2, 1, 3, 1, 1000}, {3, 1, 3, 2, 500}}, {2500}, 0},
                      SliceCase{"LostMiddleSlice", {{1, 1, 3, 0, 1000}, {3, 1, 3, 2, 1000}}, {2000}, 1},
                      SliceCase{"TailLostThenNextUnit",
                                {{1, 1, 3, 0, 1000}, {2, 1, 3, 1, 1000}, {4, 2, 1, 0, 300}},
                                {2000, 300},
                                1},
                      SliceCase{"FirstSliceIndexOneIsDropped",
                                {{1, 1, 2, 1, 1000}, {2, 2, 2, 0, 400}, {3, 2, 2, 1, 400}},
                                {800},
                                0}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, BlockChecksComeBeforeTheMagic) {
    struct Case {
        const char* name;
        Bytes block;
        const char* message;
    };
    // The first field is what PeerLoss reports once a report is accepted.
    const uint32_t fields[KV_REPORT_FIELDS] = {20, 1, 2, 0, 0, 0, 0};
    Bytes badCrc = linktest::ReportBlock(false, fields);
    // Flipping byte 0 breaks the block's CRC check.
    badCrc[0] ^= 0x55;
    Bytes tooLong = linktest::DataBlock(Bytes(10, 1));
    // Bytes 8 and 9 hold the data length low byte first: 0xE9, 0x03 is 1001, one above the limit.
    tooLong[8] = 0xE9;  // data length 1001
    tooLong[9] = 0x03;
    Bytes truncated = linktest::DataBlock(Bytes(10, 1));
    truncated[8] = 11;  // claims one byte more than it carries
    // The log prints the magic in decimal: 287454020 is 0x11223344.
    const std::vector<Case> cases = {
        {"wrong CRC", badCrc, "check error. block crc="},
        {"above 1000", tooLong, "Recv invalid packet!, Len:1001"},
        {"truncated", truncated, "Recv invalid packet!, Len:11"},
        {"unknown magic", linktest::DataBlock(Bytes(10, 1), 1234, 0x11223344),
         "Recv Type invalid:287454020, Our System donot support this type!!"},
    };
    CKvRTPSliceCommn rx(0, KV_RTP_PT_AUDIO, "Audio", &clock);
    OpenPlainReceiver(rx, 0);
    uint16_t seq = 100;
    for (const auto& c : cases) {
        log.Clear();
        Feed(rx, linktest::Datagram(KV_RTP_PT_REPORT, seq++, c.block));
        EXPECT_EQ(1, log.CountContaining(c.message)) << c.name;
        // Only the unknown-magic case may log a type error, so the CRC and length checks must stop
        // the others before the magic is read.
        EXPECT_EQ(0, log.CountContaining("Recv Type invalid") - (std::string(c.name) == "unknown magic")) << c.name;
    }
    EXPECT_TRUE(units.got.empty());
    EXPECT_FALSE(rx.IsReportReceived());
    // No report was accepted, so PeerLoss keeps 100 and IsReportReceived stays false; each refused
    // block is counted once.
    EXPECT_EQ(100u, rx.PeerLoss());
    EXPECT_EQ(cases.size(), rx.BlocksRefused());
}

TEST_F(ChannelTest, PlainRecordsAndReportSizes) {
    CKvRTPSliceCommn audio(0, KV_RTP_PT_AUDIO, "Audio", &clock);
    CKvRTPSliceCommn video(0, KV_RTP_PT_VIDEO, "Video", &clock);
    linktest::Wire videoWire;
    ASSERT_EQ(1, audio.Create(0, &receive, nullptr, &linktest::Wire::Hook, &wire));
    ASSERT_EQ(1, video.Create(1, &receive, nullptr, &linktest::Wire::Hook, &videoWire));

    // SendBlock accepts 1000 bytes and refuses 1001, returning 0 and logging.
    const Bytes record(1000, 7);
    EXPECT_EQ(1, audio.SendBlock(record.data(), 1000, 0, 0));
    EXPECT_EQ(0, audio.SendBlock(record.data(), 1001, 0, 0));
    EXPECT_EQ(1, log.Count("Send Size:1001 large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!"));
    EXPECT_EQ(1, audio.SendReport());
    EXPECT_EQ(1, video.SendReport());
    auto sent = wire.Take();
    ASSERT_EQ(2u, sent.size());
    // The 1000-byte record leaves as a 1036-byte datagram, 20 plus 1016. The audio report is 64
    // bytes and the video report 76.
    EXPECT_EQ(20u + 1016u, sent[0].size());
    EXPECT_EQ(64u, sent[1].size());
    // The low 7 bits of byte 1, the RTP payload type, mark the datagram as a report.
    EXPECT_EQ(KV_RTP_PT_REPORT, sent[1][1] & 0x7f);
    auto videoSent = videoWire.Take();
    ASSERT_EQ(1u, videoSent.size());
    EXPECT_EQ(76u, videoSent[0].size());
}

TEST_F(ChannelTest, RedundancyFollowsPeerReports) {
    struct Step {
        uint32_t loss;
        int expect;
    };
    struct Case {
        const char* name;
        bool adaptive;
        int start;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"rise at once, fall back", true, 30, {{20, 40}, {0, 30}}},
        {"fall ten points per report", true, 100, {{0, 90}, {0, 80}, {0, 70}}},
        {"not adaptive", false, 30, {{20, 30}, {60, 30}, {0, 30}}},
    };
    // Each report carries the loss in its first field. With adaptive redundancy, a loss of 20
    // raises 30 to 40 at once, and each report with no loss lowers the value by ten: 40 to 30, and
    // 100 to 90, 80, 70. Without it the start value stays.
    for (const auto& c : cases) {
        CKvRTPSliceCommn rx(0, KV_RTP_PT_VIDEO, "Video", &clock);
        OpenPlainReceiver(rx, 0);
        ASSERT_EQ(1, rx.SetFecRedundancy(c.start));
        if (c.adaptive) rx.EnableAdaptiveRedundancy();
        uint16_t seq = 1;
        for (const auto& s : c.steps) {
            const uint32_t fields[KV_REPORT_FIELDS] = {s.loss, 50, 0, 0, 0, 0, 0};
            Feed(rx, linktest::Datagram(KV_RTP_PT_REPORT, seq++, linktest::ReportBlock(false, fields)));
            EXPECT_EQ(s.expect, rx.CurrentRedundancy()) << c.name << " loss " << s.loss;
            // The encoder's redundancy matches the channel's after every report.
            EXPECT_EQ(s.expect, rx.EncoderRedundancy()) << c.name;
            EXPECT_EQ(s.loss, rx.PeerLoss());
        }
        EXPECT_TRUE(rx.IsReportReceived());
    }
    EXPECT_EQ(1, log.Count("Remote Lost packet ratio: 20, Change Redundancy from 30 to 40!"));
    EXPECT_EQ(1, log.Count("Remote Lost packet ratio: 0, Change Redundancy from 100 to 90!"));
}

TEST_F(ChannelTest, FecParameterLimits) {
    CKvRTPSliceCommn ch(0, KV_RTP_PT_VIDEO, "Video", &clock);
    struct Case {
        int value;
        int ok;
    };
    // Redundancy is accepted from 10 to 100 and group size from 8 to 76; each is tried one step
    // inside and one step outside its bounds.
    for (const Case c : {Case{9, 0}, Case{10, 1}, Case{100, 1}, Case{101, 0}}) {
        EXPECT_EQ(c.ok, ch.SetFecRedundancy(c.value)) << c.value;
    }
    for (const Case c : {Case{7, 0}, Case{8, 1}, Case{76, 1}, Case{77, 0}}) {
        EXPECT_EQ(c.ok, ch.SetFecGroupSize(c.value)) << c.value;
    }
    EXPECT_EQ(1, log.Count("SetFecRedundancy failed with invalid param:9"));
    EXPECT_EQ(1, log.Count("SetFecGroupSize failed with invalid param:77"));
}

TEST_F(ChannelTest, RoundTripFromAnEchoedReport) {
    // Reports travel only when fed by hand, so the fake clock fixes exactly when each one is sent
    // and received.
    CKvRTPSliceCommn a(0, KV_RTP_PT_REQUEST, "VideoNack", &clock);
    CKvRTPSliceCommn b(0, KV_RTP_PT_REQUEST, "VideoNack", &clock);
    linktest::Wire aWire, bWire;
    ASSERT_EQ(1, a.Create(0, &receive, nullptr, &linktest::Wire::Hook, &aWire));
    ASSERT_EQ(1, b.Create(0, &receive, nullptr, &linktest::Wire::Hook, &bWire));
    ASSERT_EQ(1, a.SendReport());  // at 50000
    clock.Advance(5);
    for (auto& d : aWire.Take()) Feed(b, d);  // b has it at 50005
    clock.Advance(20);
    ASSERT_EQ(1, b.SendReport());  // at 50025, held 20 ms
    clock.Advance(5);
    for (auto& d : bWire.Take()) Feed(a, d);  // back at 50030
    EXPECT_EQ(10, a.RttMs());               // 30 ms out and back, less 20 ms held
    EXPECT_EQ(0, b.RttMs());                // a's report carried no echo
    EXPECT_TRUE(a.IsReportReceived());
}

}  // namespace

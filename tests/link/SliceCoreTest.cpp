// Piece joining (slices into units, fragments into frames), redundancy
// adaptation and the round trip from report echoes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvRTPSliceCore.h"
#include "LogCapture.h"

namespace {

struct Joined {
    uint32_t len;
    uint32_t pts;
    bool intact;
    bool gap;
    uint8_t first;  // first byte, to tell units apart
    uint8_t last;
    bool operator==(const Joined&) const = default;
};

struct Recorder : KvPieceSink {
    std::vector<Joined> out;
    void OnJoined(std::span<const uint8_t> unit, uint32_t pts, bool intact, bool gap) override {
        out.push_back({static_cast<uint32_t>(unit.size()), pts, intact, gap, unit.front(), unit.back()});
    }
};

struct In {
    uint32_t f, n, i, len;
    uint32_t pts = 0;
};

// Piece bytes: every byte of piece (f, i) holds f * 16 + i, so the first and
// last byte of a joined unit show which pieces it starts and ends with.
std::vector<uint8_t> Bytes(const In& in) { return std::vector<uint8_t>(in.len, static_cast<uint8_t>(in.f * 16 + in.i)); }

struct JoinCase {
    const char* name;
    std::vector<In> pieces;
    std::vector<Joined> expect;
    // After how many pieces each expected unit must have come out (same
    // length as `expect`): proves units leave as soon as they are complete.
    std::vector<size_t> after;
    int lostLogs;
    int invalidLogs;
};

uint8_t B(uint32_t f, uint32_t i) { return static_cast<uint8_t>(f * 16 + i); }

class PieceJoinerTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PieceJoinerTable, JoinsAndFlags) {
    const JoinCase& c = GetParam();
    kv::LogCapture log;
    KvPieceJoiner joiner;
    ASSERT_TRUE(joiner.Create());
    Recorder rec;
    std::vector<size_t> seenAfter;
    for (size_t k = 0; k < c.pieces.size(); ++k) {
        const std::vector<uint8_t> bytes = Bytes(c.pieces[k]);
        KvPiece p{c.pieces[k].f, c.pieces[k].n, c.pieces[k].i, bytes, c.pieces[k].pts};
        const size_t before = rec.out.size();
        joiner.Put(p, rec);
        for (size_t j = before; j < rec.out.size(); ++j) seenAfter.push_back(k + 1);
    }
    EXPECT_EQ(c.expect, rec.out);
    EXPECT_EQ(c.after, seenAfter);
    EXPECT_EQ(c.lostLogs, log.CountContaining("packet lost, last packet:"));
    EXPECT_EQ(c.invalidLogs, log.CountContaining("packet invalid, last packet:"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceJoinerTable,
    ::testing::Values(
        JoinCase{"ThreeSlicesMakeOneUnitAtTheLast",
                 {{1, 3, 0, 1000}, {1, 3, 1, 1000}, {1, 3, 2, 500}},
                 {{2500, 0, true, false, B(1, 0), B(1, 2)}},
                 {3}, 0, 0},
        JoinCase{"LostMiddleSliceDeliversShortAtTheLast",
                 {{1, 3, 0, 1000}, {1, 3, 2, 1000}},
                 {{2000, 0, false, false, B(1, 0), B(1, 2)}},
                 {2}, 1, 0},
        JoinCase{"LostTailDeliveredWhenTheNextUnitBegins",
                 {{1, 3, 0, 1000}, {1, 3, 1, 1000}, {2, 3, 0, 1000}},
                 {{2000, 0, false, false, B(1, 0), B(1, 1)}},
                 {3}, 1, 0},
        JoinCase{"FirstPieceWithIndexOneIsDropped",
                 {{1, 2, 1, 700}, {2, 2, 0, 100}, {2, 2, 1, 200}},
                 {{300, 0, true, false, B(2, 0), B(2, 1)}},
                 {3}, 0, 0},
        JoinCase{"OnePieceUnitsLeaveAtOnce",
                 {{1, 1, 0, 40}, {2, 1, 0, 50}, {3, 1, 0, 60}},
                 {{40, 0, true, false, B(1, 0), B(1, 0)},
                  {50, 0, true, false, B(2, 0), B(2, 0)},
                  {60, 0, true, false, B(3, 0), B(3, 0)}},
                 {1, 2, 3}, 0, 0},
        JoinCase{"MissingWholeUnitSetsGapOnTheNext",
                 {{1, 1, 0, 10}, {3, 1, 0, 10}, {4, 1, 0, 10}},
                 {{10, 0, true, false, B(1, 0), B(1, 0)},
                  {10, 0, true, true, B(3, 0), B(3, 0)},
                  {10, 0, true, false, B(4, 0), B(4, 0)}},
                 {1, 2, 3}, 1, 0},
        JoinCase{"UnitStartingLateIsNotIntact",
                 {{1, 1, 0, 10}, {2, 3, 1, 20}, {2, 3, 2, 30}},
                 {{10, 0, true, false, B(1, 0), B(1, 0)},
                  {50, 0, false, false, B(2, 1), B(2, 2)}},
                 {1, 3}, 1, 0},
        JoinCase{"RepeatedLastPieceAfterDeliveryGivesNoEmptyUnit",
                 {{1, 2, 0, 10}, {1, 2, 1, 10}, {1, 2, 1, 10}},
                 {{20, 0, true, false, B(1, 0), B(1, 1)}},
                 {2}, 0, 1},
        // A refused piece leaves the state as it was: the real piece 1 after
        // it completes the unit, whole.
        JoinCase{"IndexBeyondCountIsRefusedAndLeavesTheState",
                 {{1, 2, 0, 10}, {1, 2, 5, 10}, {1, 2, 1, 10}},
                 {{20, 0, true, false, B(1, 0), B(1, 1)}},
                 {3}, 0, 1},
        // Pieces of a unit already handed on, injected again: refused, and
        // no unit is made of them (the second would otherwise have passed
        // for a whole unit of one piece).
        JoinCase{"ReplayedPiecesOfADeliveredUnitMakeNothing",
                 {{1, 3, 0, 10}, {1, 3, 1, 10}, {1, 3, 2, 10}, {1, 3, 1, 10}, {1, 3, 2, 10}, {2, 1, 0, 10}},
                 {{30, 0, true, false, B(1, 0), B(1, 2)}, {10, 0, true, false, B(2, 0), B(2, 0)}},
                 {3, 6}, 0, 2},
        JoinCase{"ReplayedPieceInsideAUnitIsRefused",
                 {{1, 3, 0, 10}, {1, 3, 1, 10}, {1, 3, 0, 10}, {1, 3, 1, 10}, {1, 3, 2, 10}},
                 {{30, 0, true, false, B(1, 0), B(1, 2)}},
                 {5}, 0, 2},
        // A piece that claims another piece count belongs to no unit in hand.
        JoinCase{"PieceWithAnotherCountIsRefused",
                 {{1, 3, 0, 10}, {1, 2, 1, 10}, {1, 3, 1, 10}, {1, 3, 2, 10}},
                 {{30, 0, true, false, B(1, 0), B(1, 2)}},
                 {4}, 0, 1},
        // A unit never comes out whole when one of its pieces is missing, and
        // a replayed piece of an older unit starts nothing whole either.
        JoinCase{"PieceOfAnOlderUnitIsNeverWhole",
                 {{1, 2, 0, 10}, {1, 2, 1, 10}, {2, 3, 0, 10}, {1, 2, 1, 10}, {2, 3, 1, 10}, {2, 3, 2, 10}},
                 {{20, 0, true, false, B(1, 0), B(1, 1)},
                  {10, 0, false, false, B(2, 0), B(2, 0)},
                  {10, 0, false, true, B(1, 1), B(1, 1)},
                  {20, 0, false, false, B(2, 1), B(2, 2)}},
                 {2, 4, 4, 6}, 4, 0},
        JoinCase{"FragmentTimeStampIsTheLastNoted",
                 {{7, 2, 0, 10, 500}, {7, 2, 1, 10, 533}, {8, 1, 0, 5, 566}},
                 {{20, 533, true, false, B(7, 0), B(7, 1)}, {5, 566, true, false, B(8, 0), B(8, 0)}},
                 {2, 3}, 0, 0}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST(PieceJoinerTest, UnitLargerThanTheBufferIsCutAtTheLimit) {
    KvPieceJoiner joiner;
    ASSERT_TRUE(joiner.Create(2500));
    Recorder rec;
    std::vector<uint8_t> piece(1000, 1);
    for (uint32_t i = 0; i < 3; ++i) joiner.Put(KvPiece{1, 3, i, piece, 0}, rec);
    EXPECT_TRUE(rec.out.empty());  // the third would overflow and is refused: the unit is not complete
    EXPECT_EQ(1u, joiner.Invalid());
    joiner.Put(KvPiece{2, 1, 0, piece, 0}, rec);
    ASSERT_EQ(2u, rec.out.size());
    EXPECT_EQ(2000u, rec.out[0].len);  // handed on short, as damaged
    EXPECT_FALSE(rec.out[0].intact);
}

TEST(PieceJoinerTest, ResetWaitsForPieceZeroAgain) {
    KvPieceJoiner joiner;
    ASSERT_TRUE(joiner.Create());
    Recorder rec;
    std::vector<uint8_t> piece(10, 1);
    joiner.Put(KvPiece{1, 2, 0, piece, 0}, rec);
    joiner.Reset();
    joiner.Put(KvPiece{1, 2, 1, piece, 0}, rec);  // the rest of a unit begun before the reset
    EXPECT_TRUE(rec.out.empty());
    EXPECT_TRUE(joiner.WaitingForFirst());
}

struct RedundancyCase {
    bool adaptive;
    uint32_t loss;
    uint8_t current, configured, offset;
    uint8_t expect;
};

TEST(RedundancyTest, FollowsReportsAndFallsTenPointsAtMost) {
    const RedundancyCase cases[] = {
        {true, 20, 30, 30, 0, 40},   // rise at once
        {true, 0, 40, 30, 0, 30},    // fall within 10 points
        {true, 0, 100, 30, 0, 90},   // fall limited to 10 points per report
        {true, 0, 90, 30, 0, 80},
        {true, 15, 30, 30, 0, 30},
        {true, 16, 30, 30, 0, 40},
        {true, 25, 30, 30, 0, 40},
        {true, 26, 30, 30, 0, 50},
        {true, 99, 30, 30, 0, 50},
        {true, 100, 70, 30, 0, 70},  // total loss keeps the current value
        {true, 0xFFFFFFFF, 70, 30, 0, 70},
        {true, 30, 30, 30, 60, 100},  // capped at 100
        {false, 60, 30, 30, 0, 30},   // not adaptive: configured value
        {false, 0, 30, 60, 5, 65},
        {false, 0, 30, 250, 10, 20},  // 8-bit sum 4, then at most 10 down
        {true, 0, 10, 30, 0, 30},
        {true, 0, 8, 30, 0, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expect, KvSlice_NextRedundancy(c.adaptive, c.loss, c.current, c.configured, c.offset))
            << "adaptive " << c.adaptive << " loss " << c.loss << " current " << int(c.current);
    }
}

TEST(RoundTripTest, EchoArithmetic) {
    struct Case {
        KvReportTime now, peerSend, peerRecv, ourSend;
        bool ok;
        int64_t rttUs;
    };
    const Case cases[] = {
        // We sent at 10.000, the peer got it at 50.010 (its clock) and answered
        // at 50.030; it is back here at 10.050: 50 ms out, 20 ms held there.
        {{10, 50000}, {50, 30000}, {50, 10000}, {10, 0}, true, 30000},
        {{10, 0}, {50, 30000}, {50, 10000}, {10, 0}, true, -1},  // rtt below zero
        {{9, 0}, {50, 30000}, {50, 10000}, {10, 0}, false, 0},   // our send lies ahead
        {{10, 50000}, {50, 0}, {50, 10000}, {10, 0}, false, 0},  // peer answered before it got ours
        {{10, 50000}, {50, 30000}, {0, 0}, {10, 0}, false, 0},   // no echo
        {{10, 50000}, {0, 0}, {50, 10000}, {10, 0}, false, 0},
        {{10, 50000}, {50, 30000}, {50, 10000}, {0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        int64_t rtt = 12345;
        const bool ok = KvSlice_ComputeRttUs(c.now, c.peerSend, c.peerRecv, c.ourSend, &rtt);
        if (c.rttUs < 0) {
            EXPECT_FALSE(ok);
            continue;
        }
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.rttUs, rtt);
        }
    }
    const KvReportTime t = KvReportTime_FromTicks(123456);
    EXPECT_EQ(123u, t.sec);
    EXPECT_EQ(456000u, t.usec);
}

}  // namespace

// Reordering stage: ordering, waits, requests, RTT and statistics, driven by
// a simulated clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "FakeClock.h"
#include "LogCapture.h"
#include "QosTestUtil.h"

using kvtest::MakePacket;
using kvtest::RecordingQos;

namespace {

struct PoolDeleter {
    void operator()(PacketBufMan* p) const { PacketBufMan_Destroy(p); }
};

class QosTest : public ::testing::Test {
protected:
    static constexpr uint32_t kPoolSize = 2000;

    void SetUp() override {
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(qos.MDStartQos("Video"), 0);
    }
    void TearDown() override {
        // Whatever happened, closing gives every buffer back.
        EXPECT_EQ(qos.MDCloseQos(), 0);
        EXPECT_EQ(kvtest::FreeCount(pool.get()), kPoolSize);
    }

    // The intake's sequence: put, release when refused, one process step.
    int Put(uint16_t seq, uint8_t pt = 14, uint32_t ssrc = 0) {
        PacketBuffer* p = MakePacket(pool.get(), seq, pt);
        EXPECT_NE(p, nullptr);
        KvRtp_Put32(p->Header() + 8, ssrc);
        const int r = qos.MDPutPacketToQos(p);
        if (r != 0) p->Release();
        qos.MDQosProcess();
        return r;
    }
    // A jump ahead by more than KV_QOS_STRAY_LEAD, as after a long loss: the
    // packet goes in once the next one follows it with the stream quiet for
    // the lost wait (the lost packets' time), so both are put. `seq` ends at
    // the second.
    void PutJump(uint16_t& seq, uint16_t by) {
        seq = static_cast<uint16_t>(seq + by);
        EXPECT_EQ(Put(seq), 0);
        clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
        EXPECT_EQ(Put(++seq), 0);
    }
    void PutEvery(uint16_t first, uint16_t last, uint32_t spacingMs) {
        for (uint16_t s = first;; ++s) {
            Put(s);
            if (s == last) break;
            clock.Advance(spacingMs);
        }
    }

    kv::FakeClock clock{1000};
    std::unique_ptr<PacketBufMan, PoolDeleter> pool{PacketBufMan_CreateNew(kPoolSize, "CKvRTPBase")};
    RecordingQos qos{&clock};
    kv::LogCapture log;
};

std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> v;
    for (uint16_t s = first;; ++s) {
        v.push_back(s);
        if (s == last) break;
    }
    return v;
}

TEST_F(QosTest, InOrderStreamAcrossTheWrapPassesEachPacketAtOnce) {
    qos.SetNackEnabled(true);
    uint16_t seq = 65500;
    for (int i = 0; i < 100; ++i, ++seq) {
        EXPECT_EQ(Put(seq), 0);
        ASSERT_EQ(qos.out.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(qos.out.back().seq, seq);
        clock.Advance(3);
    }
    EXPECT_TRUE(qos.requests.empty());
    EXPECT_TRUE(qos.gapChecks.empty());
    uint64_t handed = 0, total = 0;
    qos.GetPacketCounts(&handed, &total);
    EXPECT_EQ(handed, 100u);
    EXPECT_EQ(total, 100u);
}

TEST_F(QosTest, LatePacketFillsTheGapAndReleasesTheWaitingOne) {
    Put(10);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    Put(12);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    const uint32_t lateBefore = qos.GetLateCount();
    EXPECT_EQ(Put(11), 0);
    EXPECT_EQ(qos.GetLateCount(), lateBefore + 1);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 11, 12}));
}

// A gap is given up once the packet behind it has waited the lost wait,
// min(2 x depth x interval, 80) ms, measured from its arrival.
struct WaitCase {
    uint32_t spacingMs;
    uint32_t lostWaitMs;
};

class QosWaitTest : public QosTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(QosWaitTest, GapIsGivenUpAfterTheLostWait) {
    const WaitCase c = GetParam();
    // An in-order run sets the packet interval.
    PutEvery(0, 10, c.spacingMs);
    ASSERT_EQ(qos.GetPacketIntervalMs(), c.spacingMs);
    ASSERT_EQ(qos.GetLostWaitMs(), c.lostWaitMs);
    clock.Advance(c.spacingMs);
    Put(12);  // 11 is missing
    const uint32_t arrival12 = clock.NowMs();

    // Probe with process steps alone: a later arrival would change the interval.
    clock.Set(arrival12 + c.lostWaitMs - 1);
    qos.MDQosProcess();
    EXPECT_EQ(qos.out.back().seq, 10) << "still waiting 1 ms before the limit";

    clock.Set(arrival12 + c.lostWaitMs);
    qos.MDQosProcess();
    std::vector<uint16_t> expected = Range(0, 10);
    expected.push_back(12);
    EXPECT_EQ(qos.OutSeqs(), expected);
}

INSTANTIATE_TEST_SUITE_P(Spacing, QosWaitTest,
                         ::testing::Values(WaitCase{5, 60}, WaitCase{2, 24}, WaitCase{10, 80}, WaitCase{1, 12}));

TEST_F(QosTest, NewestFarBeyondTheGapEndsTheWaitWithoutNack) {
    PutEvery(0, 10, 5);
    Put(12);
    for (uint16_t s = 13; s <= 17; ++s) Put(s);
    EXPECT_EQ(qos.out.back().seq, 10) << "newest 17 is not beyond lastSeq + depth + 1";
    Put(18);
    EXPECT_EQ(qos.out.back().seq, 18);
    EXPECT_EQ(qos.out.size(), 11u + 7u);
}

TEST_F(QosTest, CoveredGapIsPassedAtOnce) {
    qos.gapCheckResult = 0;
    Put(10);
    Put(12);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 12}));
    EXPECT_EQ(qos.gapChecks, (std::vector<uint16_t>{12}));
}

TEST_F(QosTest, DepthZeroGivesUpAGapAtOnceAndNeverRequests) {
    qos.SetReorderDepth(0);
    qos.SetNackEnabled(true);
    Put(10);
    Put(14);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 14}));
    EXPECT_TRUE(qos.requests.empty());
    EXPECT_EQ(qos.GetLostWaitMs(), 0u);
}

// A stage that does not wait for gaps still lets another SSRC take the
// stream's place only once the stream has been quiet for the longest lost
// wait: two forged datagrams in a row are not enough.
TEST_F(QosTest, DepthZeroNewSsrcWaitsForTheStreamToGoQuiet) {
    qos.SetReorderDepth(0);
    Put(10, 14, 7);
    EXPECT_EQ(Put(500, 14, 9), 0);
    EXPECT_EQ(Put(501, 14, 9), 0);
    EXPECT_EQ(Put(11, 14, 7), 0);  // the stream goes on; the forged pair is given up
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 11}));
    EXPECT_EQ(qos.GetStrays(), 2u);
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);  // the stream stops: a new one starts
    EXPECT_EQ(Put(600, 14, 9), 0);
    EXPECT_EQ(Put(601, 14, 9), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 11, 600, 601}));
}

// Requests: a gap of n starts one request for exactly those numbers when n
// is below 64; at 64 or more nothing is sent.
struct GapCase {
    uint16_t gap;
    bool requested;
};

class QosRequestTest : public QosTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(QosRequestTest, GapSize) {
    const GapCase c = GetParam();
    qos.SetNackEnabled(true);
    Put(10);
    const uint16_t next = static_cast<uint16_t>(10 + c.gap + 1);
    Put(next);
    // A packet more than KV_QOS_STRAY_LEAD ahead of the newest goes in once
    // the next one follows it.
    // the next one follows it, the stream having been quiet for the lost wait.
    const uint16_t newest = c.gap >= KV_QOS_STRAY_LEAD ? static_cast<uint16_t>(next + 1) : next;
    if (newest != next) {
        clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
        Put(newest);
    }
    if (c.requested) {
        ASSERT_EQ(qos.requests.size(), 1u);
        EXPECT_EQ(qos.requests[0].first, 11);
        EXPECT_EQ(qos.requests[0].last, next - 1);
        EXPECT_EQ(qos.GetRequested(), c.gap);
        EXPECT_EQ(log.CountContaining("need retrans, start NACK!"), 1);
    } else {
        EXPECT_TRUE(qos.requests.empty());
        EXPECT_EQ(qos.GetRequested(), 0u);
        EXPECT_GE(log.Count("Too much packets:" + std::to_string(c.gap) + " need retrans, nack not support!"), 1);
    }
    // Further steps during the wait send nothing more.
    clock.Advance(5);
    Put(static_cast<uint16_t>(newest + 1));
    EXPECT_EQ(qos.requests.size(), c.requested ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, QosRequestTest,
                         ::testing::Values(GapCase{1, true}, GapCase{3, true}, GapCase{16, true}, GapCase{63, true},
                                           GapCase{64, false},
                                           GapCase{100, false}));

// Reasons not to request, each on its own.
struct NoRequestCase {
    const char* name;
    bool nackEnabled;
    int nackAllowed;
    int cannotRecover;
};

class QosNoRequestTest : public QosTest, public ::testing::WithParamInterface<NoRequestCase> {};

TEST_P(QosNoRequestTest, NothingIsSent) {
    const NoRequestCase c = GetParam();
    qos.SetNackEnabled(c.nackEnabled);
    qos.nackAllowed = c.nackAllowed;
    qos.cannotRecoverResult = c.cannotRecover;
    Put(10);
    Put(14);
    clock.Advance(100);
    Put(15);
    EXPECT_TRUE(qos.requests.empty());
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 14, 15}));
}

INSTANTIATE_TEST_SUITE_P(Reasons, QosNoRequestTest,
                         ::testing::Values(NoRequestCase{"NackOff", false, 1, 1},
                                           NoRequestCase{"NotAllowed", true, 0, 1},
                                           NoRequestCase{"FecCanRecover", true, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QosTest, RequestedPacketsArriveAndFillTheGap) {
    qos.SetNackEnabled(true);
    Put(10);
    Put(14);
    ASSERT_EQ(qos.requests.size(), 1u);
    clock.Advance(30);
    for (uint16_t s : {11, 12, 13}) EXPECT_EQ(Put(s, 114), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(qos.GetRequestSuccesses(), 3u);
    EXPECT_FALSE(qos.IsRequestInProgress());
    // Retransmitted copies leave with their first-sent type in the header.
    EXPECT_EQ(qos.out[1].headerType, 14);
    EXPECT_EQ(qos.GetMeasuredRttMs(), 30);
}

// A gap across the wrap of the sequence numbers is asked for like any other,
// and its answers fill it in order.
TEST_F(QosTest, GapAcrossTheWrapIsRequestedAndFilled) {
    qos.SetNackEnabled(true);
    Put(65532);
    Put(65533);
    Put(1);  // 65534, 65535 and 0 are missing
    ASSERT_EQ(qos.requests.size(), 1u);
    EXPECT_EQ(qos.requests[0].first, 65534);
    EXPECT_EQ(qos.requests[0].last, 0);
    EXPECT_EQ(qos.GetRequested(), 3u);
    clock.Advance(3);
    for (uint16_t s : {65534, 0, 65535}) EXPECT_EQ(Put(s, 114), 0);
    EXPECT_EQ(qos.OutSeqs(), Range(65532, 1));
    EXPECT_EQ(qos.GetRequestSuccesses(), 3u);
    EXPECT_FALSE(qos.IsRequestInProgress());
    // The next gap after the wrap gets a request of its own.
    Put(2);
    Put(5);
    ASSERT_EQ(qos.requests.size(), 2u);
    EXPECT_EQ(qos.requests[1].first, 3);
    EXPECT_EQ(qos.requests[1].last, 4);
}

TEST_F(QosTest, UnansweredRequestIsGivenUpAfterTheRttWait) {
    qos.SetNackEnabled(true);
    qos.remoteRtt = 50;  // no sample yet: the estimate is the remote RTT
    Put(10);
    Put(14);
    ASSERT_EQ(qos.requests.size(), 1u);
    // The first packet behind the range waits round(R x 0.6) + plus + R =
    // 30 + 0 + 50 ms, and then R + round(0.36 R) = 68 ms since the request.
    clock.Advance(79);
    Put(15);
    EXPECT_EQ(qos.out.back().seq, 10);
    clock.Advance(1);
    Put(16);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 14, 15, 16}));
    EXPECT_FALSE(qos.IsRequestInProgress());
    EXPECT_EQ(log.CountContaining("End nack process, output seq:14, [11-13], timeout:1!"), 1);
}

// Asking again. The stream goes on, a packet every 5 ms, while a gap of
// three waits for its retransmissions; `resend(t)` may put retransmitted
// copies at stream time t. Records when each request went out.
class QosAskAgainTest : public QosTest {
protected:
    void SetUp() override {
        QosTest::SetUp();
        qos.SetNackEnabled(true);
        qos.remoteRtt = 20;  // R = 20: the wait after an ask is R + round(0.36 R) = 27 ms
        qos.SetRetransBudgetMs(BudgetMs());
        Put(10);
        Put(14);  // t = 0: 11..13 are asked for
        askTimes.push_back(0);
    }
    void StreamFor(uint32_t ms, const std::function<void(uint32_t)>& resend = {}) {
        for (uint32_t t = 5; t <= ms; t += 5) {
            clock.Advance(5);
            const size_t before = qos.requests.size();
            if (resend) resend(t);
            Put(++seq);
            if (qos.requests.size() > before) askTimes.push_back(t);
        }
    }
    virtual uint32_t BudgetMs() const { return 1000; }
    bool Delivered(uint16_t s) const {
        for (uint16_t o : qos.OutSeqs())
            if (o == s) return true;
        return false;
    }

    uint16_t seq = 14;
    std::vector<uint32_t> askTimes;
};

TEST_F(QosAskAgainTest, UnansweredGapIsAskedAgainEachRoundTripUpToTheLimit) {
    StreamFor(400);
    ASSERT_EQ(qos.requests.size(), static_cast<size_t>(KV_QOS_MAX_ASKS));
    for (const auto& r : qos.requests) {
        EXPECT_EQ(r.first, 11);
        EXPECT_EQ(r.last, 13);
    }
    // Never sooner than the wait after the ask before, and at the first
    // packet after it.
    for (size_t i = 1; i < askTimes.size(); ++i) {
        EXPECT_GE(askTimes[i] - askTimes[i - 1], 27u) << "ask " << i;
        EXPECT_LT(askTimes[i] - askTimes[i - 1], 27u + 5u + 10u) << "ask " << i;
    }
    EXPECT_EQ(qos.GetReasks(), static_cast<uint64_t>(KV_QOS_MAX_ASKS - 1));
    EXPECT_EQ(qos.GetReaskedPackets(), 3u * (KV_QOS_MAX_ASKS - 1));
    EXPECT_EQ(qos.GetRequested(), 3u) << "the success ratio counts each lost packet once";
    // Given up once the last ask had its wait: the stream goes on.
    EXPECT_EQ(qos.GetGivenUp(), 3u);
    EXPECT_TRUE(Delivered(14));
    EXPECT_TRUE(Delivered(seq));
    EXPECT_FALSE(qos.IsRequestInProgress());
}

// The gap was seen at t = 0 and first asked for then; the first ask again
// goes at 35 ms and each further one 30 ms later, each only when t + R is
// within the budget.
struct BudgetCase {
    uint32_t budgetMs;
    size_t asks;  // the first ask included
};

class QosBudgetTest : public QosAskAgainTest, public ::testing::WithParamInterface<BudgetCase> {
protected:
    uint32_t BudgetMs() const override { return GetParam().budgetMs; }
};

TEST_P(QosBudgetTest, NoAskWhoseAnswerWouldComeAfterTheBudget) {
    const BudgetCase c = GetParam();
    StreamFor(300);
    EXPECT_EQ(qos.requests.size(), c.asks);
    EXPECT_EQ(qos.GetGivenUp(), 3u);
    EXPECT_TRUE(Delivered(seq));
}

INSTANTIATE_TEST_SUITE_P(Budgets, QosBudgetTest,
                         ::testing::Values(BudgetCase{54, 1}, BudgetCase{55, 2}, BudgetCase{85, 3},
                                           BudgetCase{115, 4}));

TEST_F(QosAskAgainTest, AnswerToALaterAskFillsTheGap) {
    qos.SetRetransBudgetMs(1000);
    // The first two answers are lost; the third ask is answered 20 ms later,
    // 12 first and 11 and 13 a little after it.
    StreamFor(200, [&](uint32_t t) {
        if (askTimes.size() == 3 && t == askTimes[2] + 20) {
            EXPECT_EQ(Put(12, 114), 0);
        }
        if (askTimes.size() == 3 && t == askTimes[2] + 25) {
            EXPECT_EQ(Put(11, 114), 0);
            EXPECT_EQ(Put(13, 114), 0);
        }
    });
    ASSERT_EQ(qos.requests.size(), 3u);
    const std::vector<uint16_t> out = qos.OutSeqs();
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 5), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(qos.GetGivenUp(), 0u);
    EXPECT_EQ(qos.GetRequestSuccesses(), 3u);
    // An answer to a repeated ask gives no RTT sample: which ask it answers
    // is unknown.
    EXPECT_EQ(qos.GetRttSamples(), 0);
}

TEST_F(QosAskAgainTest, OnlyTheNumbersStillMissingAreAskedAgain) {
    qos.SetRetransBudgetMs(1000);
    // The first ask brings back 12 and 13 only; 11 is asked for alone.
    StreamFor(120, [&](uint32_t t) {
        if (t == 20) {
            EXPECT_EQ(Put(12, 114), 0);
            EXPECT_EQ(Put(13, 114), 0);
        }
    });
    ASSERT_GE(qos.requests.size(), 2u);
    EXPECT_EQ(qos.requests[1].first, 11);
    EXPECT_EQ(qos.requests[1].last, 11);
    for (size_t i = 1; i < qos.requests.size(); ++i) {
        EXPECT_EQ(qos.requests[i].last, 11) << "ask " << i;
    }
}

// While the head waits for the answer to 11..13, a gap opening behind it is
// asked for as soon as the packet after the jump confirms it, not when the
// head reaches it.
TEST_F(QosAskAgainTest, GapBehindARequestInProgressIsAskedAtOnce) {
    clock.Advance(5);
    Put(15);
    clock.Advance(5);
    Put(19);  // t = 10: 16..18 missing; a jump is taken for a gap once confirmed
    EXPECT_EQ(qos.requests.size(), 1u);
    clock.Advance(5);
    Put(20);  // t = 15
    ASSERT_EQ(qos.requests.size(), 2u);
    EXPECT_EQ(qos.requests[1].first, 16);
    EXPECT_EQ(qos.requests[1].last, 18);
    EXPECT_EQ(qos.GetAskedAhead(), 1u);
    EXPECT_EQ(qos.GetAskedAheadPackets(), 3u);

    // The later gap's answer comes first; then the head's.
    clock.Advance(5);
    for (uint16_t s : {16, 17, 18}) EXPECT_EQ(Put(s, 114), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    clock.Advance(5);
    for (uint16_t s : {11, 12, 13}) EXPECT_EQ(Put(s, 114), 0);
    EXPECT_EQ(qos.OutSeqs(), Range(10, 20));
    EXPECT_EQ(qos.requests.size(), 2u);
    EXPECT_EQ(qos.GetRequested(), 6u);
    EXPECT_EQ(qos.GetRequestSuccesses(), 6u);
    EXPECT_EQ(qos.GetGivenUp(), 0u);
    EXPECT_EQ(qos.GetReasks(), 0u);
}

// An ask ahead whose answer is lost is the gap's first ask when the head
// reaches it: asked again one wait after it was made, not asked anew at once.
TEST_F(QosAskAgainTest, LostAnswerToAnAskAheadIsAskedAgainFromItsOwnTime) {
    clock.Advance(5);
    Put(15);
    clock.Advance(5);
    Put(19);
    clock.Advance(5);
    Put(20);  // t = 15: 16..18 asked ahead
    ASSERT_EQ(qos.requests.size(), 2u);
    seq = 20;
    // 11..13 come back at t = 20; 16..18 never do.
    StreamFor(40, [&](uint32_t t) {
        if (t == 5) {
            for (uint16_t s : {11, 12, 13}) EXPECT_EQ(Put(s, 114), 0);
        }
    });
    ASSERT_EQ(qos.requests.size(), 3u);
    EXPECT_EQ(qos.requests[2].first, 16);
    EXPECT_EQ(qos.requests[2].last, 18);
    // Asked again one wait (27 ms) after the ask ahead at t = 15, at the
    // first packet after it: t = 45 (StreamFor counts from t = 15).
    EXPECT_EQ(askTimes.back(), 30u);
    EXPECT_EQ(qos.GetReasks(), 1u);
    EXPECT_EQ(qos.GetRequested(), 6u);
}

struct NoAheadCase {
    const char* name;
    int cannotRecover;    // the head's gap: 0 is left to FEC, no request
    bool confirmed;       // a packet right after the jump arrives
    uint16_t gapPackets;  // missing behind the head's gap
};

class QosNoAheadTest : public QosTest, public ::testing::WithParamInterface<NoAheadCase> {};

TEST_P(QosNoAheadTest, NotAskedAhead) {
    const NoAheadCase c = GetParam();
    qos.SetNackEnabled(true);
    qos.remoteRtt = 20;
    qos.SetRetransBudgetMs(1000);
    qos.cannotRecoverResult = c.cannotRecover;
    Put(10);
    Put(14);
    const size_t before = qos.requests.size();
    clock.Advance(1);
    Put(15);
    const uint16_t jump = static_cast<uint16_t>(15 + c.gapPackets + 1);
    clock.Advance(1);
    Put(jump);
    clock.Advance(1);
    Put(static_cast<uint16_t>(jump + (c.confirmed ? 1 : 2)));
    EXPECT_EQ(qos.requests.size(), before) << c.name;
    EXPECT_EQ(qos.GetAskedAhead(), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QosNoAheadTest,
    ::testing::Values(NoAheadCase{"head gap left to FEC, nothing in progress", 0, true, 3},
                      NoAheadCase{"jump not confirmed by the next number", 1, false, 3},
                      NoAheadCase{"gap too long to ask for", 1, true, KV_QOS_MAX_REQUEST}),
    [](const auto& info) { return std::to_string(info.index); });

// However many gaps stay unanswered, asks again keep to their rate bound.
TEST_F(QosTest, AsksAgainKeepToTheirRateBound) {
    qos.SetNackEnabled(true);
    qos.remoteRtt = 10;  // the shortest wait: an ask again every 14 ms would be possible
    qos.SetRetransBudgetMs(1000);
    uint16_t seq = 10;
    Put(seq);
    // A packet every 1 ms; every 10th is lost and never answered, for 3 s.
    // Unbounded, the gaps would be asked for again about 58 times a second.
    for (uint32_t t = 0; t < 3000; ++t) {
        clock.Advance(1);
        ++seq;
        if (seq % 10 == 0) ++seq;
        Put(seq);
    }
    EXPECT_GT(qos.GetReasksThrottled(), 0u);
    EXPECT_LE(qos.GetReasks(), 3u * KV_QOS_REASKS_PER_SECOND + KV_QOS_REASKS_PER_SECOND);
    EXPECT_GT(qos.GetReasks(), 2u * KV_QOS_REASKS_PER_SECOND);
}

TEST_F(QosTest, DuplicatesAndOldPacketsAreRefused) {
    Put(10);
    Put(12);
    // A plain duplicate of a packet the window keeps.
    EXPECT_EQ(Put(12), KV_QOS_PUT_DUPLICATE);
    // A plain copy of a number already handed on.
    EXPECT_EQ(Put(10), KV_QOS_PUT_TOO_OLD);
    EXPECT_EQ(Put(9), KV_QOS_PUT_TOO_OLD);
    // A retransmitted copy of a number already handed on.
    EXPECT_EQ(Put(10, 114), KV_QOS_PUT_TOO_OLD);
    EXPECT_EQ(log.Count("Qos:Video recv old nack retrans packet!! lastSeq = 10, startSeq = 12, endSeq = 12, newSeq = 10"),
              1);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
}

TEST_F(QosTest, RetransmittedCopyFarAwayDoesNotRestartTheWindow) {
    Put(10);
    EXPECT_EQ(Put(30010, 114), KV_QOS_PUT_TOO_OLD);
    EXPECT_EQ(Put(11), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 11}));
}

TEST_F(QosTest, JumpOf1600FlushesTheWindowInOrderOnceTheNextPacketConfirmsIt) {
    Put(10);
    Put(12);
    Put(13);
    // Held: one packet beyond reach does not move the window.
    EXPECT_EQ(Put(12 + 1600), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    EXPECT_EQ(log.CountContaining("Qos:Video queue is full:"), 0);
    // The next one follows it, with the stream quiet for the lost wait: the
    // window is flushed in order and restarts with both.
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
    EXPECT_EQ(Put(12 + 1601), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 12, 13, 1612, 1613}));
    EXPECT_EQ(log.Count("Qos:Video queue is full: lastSeq = 10, startSeq = 12, endSeq = 13, newSeq = 1612  NACK RTT:0"),
              1);
    EXPECT_EQ(qos.GetStrays(), 0u);
}

TEST_F(QosTest, JumpOf30000DiscardsTheWindowOnceTheNextPacketConfirmsIt) {
    Put(10);
    Put(12);
    Put(13);
    EXPECT_EQ(Put(12 + 30000), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    // A little loss at the new stream's start: 30013 missing, 30014 confirms.
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
    EXPECT_EQ(Put(12 + 30002), 0);
    EXPECT_EQ(log.CountContaining("Qos:Video found new stream start:"), 1);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 30012}));
    Put(12 + 30001);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 30012, 30013, 30014}));
    EXPECT_EQ(kvtest::FreeCount(pool.get()), kPoolSize) << "discarded packets went back to the pool";
}

TEST_F(QosTest, StrayPacketsBeyondReachLeaveTheStreamAlone) {
    // Every other datagram is a stray far from the stream (a foreign or
    // damaged one); strays that happen to follow each other too closely are
    // not in the list. The stream goes on undisturbed and every stray is
    // counted.
    // Half of them lie within the window's reach ahead of the stream.
    const uint16_t strays[] = {40000, 500, 61234, 300, 20000, 900, 45000, 1200};
    std::vector<uint16_t> expected;
    for (uint16_t k = 0; k < 8; ++k) {
        EXPECT_EQ(Put(100 + k), 0);
        expected.push_back(100 + k);
        EXPECT_EQ(Put(strays[k]), 0);
        clock.Advance(5);
    }
    EXPECT_EQ(qos.OutSeqs(), expected);
    EXPECT_EQ(qos.GetStrays(), 8u);
    EXPECT_EQ(log.CountContaining("found new stream start"), 0);
    EXPECT_EQ(log.CountContaining("queue is full"), 0);
}

// Forged datagrams mixed into a live stream (one live packet every 5 ms,
// 100..400, NACK off). Whatever the forgeries, every live packet is handed on
// in order and none is refused as too old; each forgery is set aside as a
// stray, except a forgery that lands in the window ahead of the stream and
// takes a live number's slot first (the live packet is then refused): the one
// packet such an attack can cost.
struct ForgeCase {
    const char* name;
    // The forged datagram sent after live packet `100 + k`, or none.
    std::function<bool(int k, uint16_t* seq, uint32_t* ssrc)> forge;
    uint64_t strays;
    int liveTaken;  // live packets whose slot a forgery took first
};

class QosForgeTest : public QosTest, public ::testing::WithParamInterface<ForgeCase> {};

TEST_P(QosForgeTest, LiveStreamFlowsOn) {
    const ForgeCase& c = GetParam();
    int taken = 0;
    for (int k = 0; k <= 300; ++k) {
        const uint16_t live = static_cast<uint16_t>(100 + k);
        const int r = Put(live);
        // A live packet whose number a forgery took is a duplicate, or too old
        // when the forgery was already handed on in its place.
        ASSERT_TRUE(r == 0 || r == KV_QOS_PUT_DUPLICATE || r == KV_QOS_PUT_TOO_OLD) << "live " << live;
        taken += r != 0;
        uint16_t seq = 0;
        uint32_t ssrc = 0;
        if (c.forge(k, &seq, &ssrc)) Put(seq, 14, ssrc);
        clock.Advance(5);
    }
    // The last live packets may still wait behind a forged one for the lost wait.
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
    Put(401);
    std::vector<uint16_t> expect = Range(100, 401);
    std::vector<uint16_t> got;
    for (uint16_t s : qos.OutSeqs())
        if (s >= 100 && s <= 401) got.push_back(s);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(qos.GetStrays(), c.strays);
    EXPECT_EQ(taken, c.liveTaken) << "live packets refused";
    EXPECT_EQ(log.CountContaining("found new stream start"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, QosForgeTest,
    ::testing::Values(
        // 90 forged packets, each 16 numbers ahead of the one before, the
        // first 16 ahead of the live number: it waits in the window, the
        // others are strays.
        ForgeCase{"RunSteppingSixteenAhead",
                  [](int k, uint16_t* seq, uint32_t*) {
                      if (k < 10 || k >= 100) return false;
                      *seq = static_cast<uint16_t>(100 + 10 + 16 * (k - 9));
                      return true;
                  },
                  89, 1},
        // The same run stepping by two, just ahead of the live stream's reach.
        ForgeCase{"RunSteppingTwoAhead",
                  [](int k, uint16_t* seq, uint32_t*) {
                      if (k < 10 || k >= 100) return false;
                      *seq = static_cast<uint16_t>(100 + 10 + 1000 + 2 * (k - 10));
                      return true;
                  },
                  90, 0},
        // A forged stream far ahead, its numbers consecutive: it would be
        // taken for the stream after a long loss, were the stream not going on.
        ForgeCase{"ConsecutiveRunFarAhead",
                  [](int k, uint16_t* seq, uint32_t*) {
                      if (k < 10 || k >= 100) return false;
                      *seq = static_cast<uint16_t>(100 + 5000 + (k - 10));
                      return true;
                  },
                  90, 0},
        // Datagrams of a foreign SSRC with numbers the live stream is about
        // to use, and consecutive ones among them.
        ForgeCase{"ForeignSsrcWithLiveNumbers",
                  [](int k, uint16_t* seq, uint32_t* ssrc) {
                      if (k % 3 == 2) return false;
                      *seq = static_cast<uint16_t>(100 + k + 2 + (k % 3));
                      *ssrc = 0x5A5A;
                      return true;
                  },
                  201, 0},
        // Single strays far from the stream, in both directions.
        ForgeCase{"FarStrays",
                  [](int k, uint16_t* seq, uint32_t*) {
                      if (k % 7 != 0) return false;
                      *seq = static_cast<uint16_t>(100 + k + (k % 2 ? 30000 : 1400));
                      return true;
                  },
                  43, 0}),
    [](const ::testing::TestParamInfo<ForgeCase>& info) { return std::string(info.param.name); });

// The sender starts a new stream (another SSRC, new numbers): its second
// packet confirms it and the window restarts with it.
TEST_F(QosTest, NewSsrcStartsAStreamOnceConfirmed) {
    for (uint16_t s = 100; s < 110; ++s) Put(s, 14, 7);
    EXPECT_EQ(Put(5000, 14, 8), 0);
    EXPECT_EQ(qos.OutSeqs(), Range(100, 109));
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);  // the old stream has stopped
    EXPECT_EQ(Put(5001, 14, 8), 0);
    EXPECT_EQ(Put(5002, 14, 8), 0);
    // The old stream's numbers are now another stream's: set aside.
    EXPECT_EQ(Put(110, 14, 7), 0);
    EXPECT_EQ(Put(5003, 14, 8), 0);
    std::vector<uint16_t> expect = Range(100, 109);
    for (uint16_t s = 5000; s <= 5003; ++s) expect.push_back(s);
    EXPECT_EQ(qos.OutSeqs(), expect);
    EXPECT_EQ(qos.GetStrays(), 1u);
}

TEST_F(QosTest, StreamAfterALongLossGoesOnOnceItsSecondPacketArrives) {
    // 30 lost: 41 is held until 42 follows it (the stream having been quiet
    // for the lost wait), then the gap is given up at
    // once (NACK off, the newest well beyond the reorder depth).
    Put(10);
    EXPECT_EQ(Put(41), 0);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10}));
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);  // the lost packets' time
    EXPECT_EQ(Put(42), 0);
    Put(43);
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 41, 42, 43}));
    EXPECT_EQ(qos.GetStrays(), 0u);
}

TEST_F(QosTest, LatePacketNeverLandsInSlotsTheNewestMayTake) {
    // 11 and 12 are missing; 1612 then reaches all the way round the ring to
    // the slot in front of 13. A late 11 must not be put where 1612's
    // neighbours belong. (NACK on with a long round trip, so that 13 waits
    // for its request while 1612's run is confirmed.)
    qos.SetNackEnabled(true);
    qos.remoteRtt = 200;
    Put(10);
    Put(13);
    EXPECT_EQ(Put(1612), 0);
    clock.Advance(KV_QOS_MAX_LOST_WAIT_MS);
    EXPECT_EQ(Put(1613), 0);  // confirms 1612 (and is itself held: no room left)
    EXPECT_EQ(Put(11, 114), KV_QOS_PUT_DUPLICATE);
    for (int i = 0; i < 3; ++i) {
        clock.Advance(100);
        qos.MDQosProcess();
    }
    EXPECT_EQ(qos.OutSeqs(), (std::vector<uint16_t>{10, 13, 1612}));
}

// NACK is switched off when more than 3840 packets were requested and fewer
// than 15 % came back from inside the ranges.
TEST_F(QosTest, RequestsAreSwitchedOffWhenTheyStopPayingOff) {
    qos.SetNackEnabled(true);
    uint16_t seq = 100;
    Put(seq);
    int rounds = 0;
    // Each round: a gap of 60, requested, then given up.
    while (qos.GetRequested() < 3840) {
        clock.Advance(10);
        PutJump(seq, 61);
        ASSERT_TRUE(qos.IsRequestInProgress());
        clock.Advance(500);
        Put(++seq);
        ASSERT_FALSE(qos.IsRequestInProgress());
        ++rounds;
    }
    EXPECT_EQ(rounds, 64);
    EXPECT_EQ(qos.GetRequested(), 3840u);
    EXPECT_TRUE(qos.GetNackEnabled()) << "3840 is not more than 3840";
    clock.Advance(10);
    PutJump(seq, 61);
    clock.Advance(500);
    Put(++seq);
    EXPECT_EQ(qos.GetRequested(), 3900u);
    Put(++seq);
    EXPECT_FALSE(qos.GetNackEnabled());
    EXPECT_EQ(log.CountContaining("is too lower, Stop Local Nack Request!"), 1);
}

TEST_F(QosTest, RequestsStayOnWhileEnoughComeBack) {
    qos.SetNackEnabled(true);
    uint16_t seq = 100;
    Put(seq);
    for (int round = 0; round < 70; ++round) {
        clock.Advance(10);
        const uint16_t first = static_cast<uint16_t>(seq + 1);
        PutJump(seq, 61);
        ASSERT_TRUE(qos.IsRequestInProgress());
        // 10 of 60 come back (about 17 %), the rest is given up.
        clock.Advance(20);
        for (uint16_t s = first; s < first + 10; ++s) Put(s, 114);
        clock.Advance(500);
        Put(++seq);
    }
    EXPECT_GT(qos.GetRequested(), 3840u);
    EXPECT_TRUE(qos.GetNackEnabled());
}

// RTT samples: only 11..199 ms count; the estimate is smoothed 0.7/0.3.
struct RttCase {
    std::vector<uint32_t> samplesMs;
    int measured;
    int samples;
};

class QosRttTest : public QosTest, public ::testing::WithParamInterface<RttCase> {};

TEST_P(QosRttTest, Samples) {
    const RttCase c = GetParam();
    qos.SetNackEnabled(true);
    uint16_t seq = 10;
    Put(seq);
    for (uint32_t sampleMs : c.samplesMs) {
        clock.Advance(5);
        Put(static_cast<uint16_t>(seq + 2));  // seq + 1 missing: requested
        ASSERT_TRUE(qos.IsRequestInProgress());
        clock.Advance(sampleMs);
        Put(static_cast<uint16_t>(seq + 1), 114);
        ASSERT_EQ(qos.out.back().seq, static_cast<uint16_t>(seq + 2));
        seq = static_cast<uint16_t>(seq + 2);
    }
    EXPECT_EQ(qos.GetMeasuredRttMs(), c.measured);
    EXPECT_EQ(qos.GetRttSamples(), c.samples);
}

INSTANTIATE_TEST_SUITE_P(Samples, QosRttTest,
                         ::testing::Values(RttCase{{5}, 0, 0}, RttCase{{250}, 0, 0}, RttCase{{40}, 40, 1},
                                           RttCase{{40, 80}, 52, 2}, RttCase{{5, 40, 250, 80}, 52, 2},
                                           RttCase{{11, 199}, 67, 2}));

TEST_F(QosTest, RttEstimateIsClamped) {
    qos.remoteRtt = 0;
    EXPECT_EQ(qos.GetRttEstimateMs(), 10);
    qos.remoteRtt = 500;
    EXPECT_EQ(qos.GetRttEstimateMs(), 200);
    qos.remoteRtt = 77;
    EXPECT_EQ(qos.GetRttEstimateMs(), 77);
}

TEST_F(QosTest, LossAndRateStatistics) {
    // 0..99 with every 10th missing, one packet per 10 ms.
    Put(1);
    for (uint16_t s = 2; s < 100; ++s) {
        clock.Advance(10);
        if (s % 10 == 0) continue;
        Put(s);
    }
    clock.Advance(200);
    qos.MDQosProcess();
    uint64_t handed = 0, total = 0;
    qos.GetPacketCounts(&handed, &total);
    EXPECT_EQ(handed, 90u);
    EXPECT_EQ(total, 99u);
    EXPECT_NEAR(qos.GetLossRatio(), 0.1f, 0.03f);
    EXPECT_GT(qos.GetBitRate(), 0.0f);
    // Nothing handed on for more than 600 ms: the getters go stale.
    clock.Advance(601);
    EXPECT_EQ(qos.GetLossRatio(), 1.0f);
    EXPECT_EQ(qos.GetBitRate(), 0.0f);
}

TEST_F(QosTest, CloseReleasesHeldPacketsAndStartClearsTheWindow) {
    Put(10);
    Put(12);
    Put(13);
    EXPECT_LT(kvtest::FreeCount(pool.get()), kPoolSize);
    EXPECT_EQ(qos.MDCloseQos(), 0);
    EXPECT_EQ(kvtest::FreeCount(pool.get()), kPoolSize);
    EXPECT_EQ(qos.MDStartQos(nullptr), 0);
    EXPECT_STREQ(qos.GetName(), "DefaultName");
    Put(500);
    EXPECT_EQ(qos.out.back().seq, 500);
}

}  // namespace

// The jitter gate driven by simulated time: the output thread's loop is
// replayed with a queue of packs that arrive at given ticks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "KvAVProcessCore.h"
#include "LogCapture.h"

namespace {

struct Pack {
    uint32_t arrival;
    uint32_t pts;
};
struct Out {
    uint32_t at;
    uint32_t pts;
};

// Replays the output loop: look at the head every 2 ms when there is nothing
// to do, output and look again at once otherwise.
std::vector<Out> Replay(KvJitterGate& gate, const std::vector<Pack>& packs, uint32_t start, uint32_t end) {
    std::vector<Out> out;
    size_t head = 0;
    uint32_t t = start;
    int again = 0;
    while (t <= end && head < packs.size()) {
        if (packs[head].arrival > t) {
            t += 2;
            continue;
        }
        switch (gate.Step(t, packs[head].arrival, false, packs[head].pts)) {
            case KvGateAction::Sleep:
                t += 2;
                break;
            case KvGateAction::Again:
                if (++again > 1000) return out;  // a gate that never settles
                break;
            case KvGateAction::Output:
                out.push_back({t, packs[head].pts});
                ++head;
                break;
            case KvGateAction::Stop:
            case KvGateAction::Drop:
                return out;
        }
    }
    return out;
}

std::vector<Pack> Stream(uint32_t firstArrival, uint32_t arrivalStep, uint32_t ptsStep, int count,
                         uint32_t firstPts = 0) {
    std::vector<Pack> v;
    for (int k = 0; k < count; ++k)
        v.push_back({firstArrival + arrivalStep * k, firstPts + ptsStep * k});
    return v;
}

TEST(JitterGateTest, ThresholdsAreTwentyEightyAndHundredPercent) {
    KvJitterGate g;
    g.Configure(300, false);
    EXPECT_EQ(60u, g.LowMs());
    EXPECT_EQ(240u, g.MidMs());
    EXPECT_EQ(300u, g.FullMs());
    g.Configure(7, true);
    EXPECT_EQ(1u, g.LowMs());
    EXPECT_EQ(5u, g.MidMs());
}

TEST(JitterGateTest, ZeroBufferPassesEveryPackAtOnce) {
    kv::LogCapture log;
    KvJitterGate g;
    g.Configure(0, false);
    // Time stamps going back and jumping change nothing when the buffer is off.
    std::vector<Pack> packs = {{1000, 0}, {1032, 33}, {1034, 5}, {5000, 9000}};
    auto out = Replay(g, packs, 1000, 6000);
    ASSERT_EQ(packs.size(), out.size());
    for (size_t k = 0; k < packs.size(); ++k) EXPECT_EQ(packs[k].arrival, out[k].at);
    EXPECT_EQ(0, log.CountContaining("resync"));
    EXPECT_EQ(0, log.CountContaining("Resync"));
}

TEST(JitterGateTest, HoldsUntilTheMidThresholdThenFollowsTimeStamps) {
    KvJitterGate g;
    g.Configure(300, false);
    auto packs = Stream(1000, 33, 33, 30, 5000);
    auto out = Replay(g, packs, 1000, 3000);
    ASSERT_EQ(packs.size(), out.size());
    EXPECT_EQ(1240u, out[0].at);  // the first pack has aged 240 ms
    for (size_t k = 1; k < out.size(); ++k) {
        const int64_t ideal = 1240 + int64_t(out[k].pts) - 5000;
        EXPECT_LE(std::llabs(int64_t(out[k].at) - ideal), 2) << "pack " << k;
    }
}

TEST(JitterGateTest, TimeStampBackWaitsForTheBufferAgain) {
    kv::LogCapture log;
    KvJitterGate g;
    g.Configure(300, false);
    std::vector<Pack> packs = {{1000, 100}, {1033, 133}, {1066, 166}, {1099, 165}};
    auto out = Replay(g, packs, 1000, 3000);
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ(1, log.Count("PTS back, resync video packet output:0! input packet pts:165  last pts:166"));
    // Held again until its own age reached 240 ms (looked at every 2 ms).
    EXPECT_GE(out[3].at, 1099u + 240u);
    EXPECT_LE(out[3].at, 1099u + 242u);
}

TEST(JitterGateTest, AudioStepAboveSixHundredResyncs) {
    struct Case {
        uint32_t step;
        int resyncs;
    };
    for (const Case c : {Case{601, 1}, Case{600, 0}}) {
        kv::LogCapture log;
        KvJitterGate g;
        g.Configure(300, true);
        std::vector<Pack> packs = {{1000, 1000}, {1000 + c.step, 1000 + c.step}};
        auto out = Replay(g, packs, 1000, 4000);
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(c.resyncs, log.CountContaining("PTS Jump, resync audio packet output:0!")) << c.step;
        EXPECT_EQ(uint32_t(c.resyncs), g.Resyncs());
        if (c.resyncs) {
            EXPECT_EQ(1, log.Count("PTS Jump, resync audio packet output:0! input packet pts:1601  last pts:1000, "
                                   "Duration:601"));
        }
    }
}

TEST(JitterGateTest, PauseOverTwoSecondsResyncs) {
    struct Case {
        uint32_t pause;
        int resyncs;
        uint32_t secondOut;
    };
    // The first pack leaves at 1240. After it, a pack that shows up more than
    // 2 s later resyncs and waits 240 ms; one that shows up within 2 s leaves
    // by its time stamp.
    for (const Case c : {Case{3000, 1, 4000 + 240}, Case{1900, 0, 1240 + 1900}}) {
        kv::LogCapture log;
        KvJitterGate g;
        g.Configure(300, false);
        std::vector<Pack> packs = {{1000, 100}, {1000 + c.pause, 100 + c.pause}};
        auto out = Replay(g, packs, 1000, 8000);
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(c.resyncs, log.CountContaining("PTS Jump, resync video packet output:0!")) << c.pause;
        EXPECT_EQ(c.secondOut, out[1].at) << c.pause;
    }
}

TEST(JitterGateTest, VideoTimeStampBeyondTheJumpLimitResyncsWithoutStalling) {
    struct Case {
        uint32_t ahead;  // the odd pack's time stamp beyond the stream's
        int resyncs;
    };
    // A stream at 33 ms spacing with one pack whose time stamp lies far ahead
    // (a damaged unit, an encoder restart). Beyond the 2 s limit it resyncs as
    // soon as it is looked at; within the limit it waits for its time.
    for (const Case c : {Case{60000, 1}, Case{2001 + 33, 1}, Case{1500, 0}}) {
        kv::LogCapture log;
        KvJitterGate g;
        g.Configure(300, false);
        auto packs = Stream(1000, 33, 33, 20, 100);
        packs[10].pts += c.ahead;
        auto out = Replay(g, packs, 1000, 20000);
        ASSERT_EQ(packs.size(), out.size()) << c.ahead;
        EXPECT_EQ(c.resyncs, log.CountContaining("PTS Jump, resync video packet output:0!")) << c.ahead;
        if (c.resyncs) {
            // Out after the 240 ms refill instead of after 2 s.
            EXPECT_LE(out[10].at, packs[10].arrival + 240 + 2) << c.ahead;
            EXPECT_EQ(1, log.CountContaining("PTS back, resync video packet output:0!")) << c.ahead;
        } else {
            EXPECT_GE(out[10].at, out[9].at + 1500 - 33) << c.ahead;
        }
    }
}

TEST(JitterGateTest, DrainedBufferResyncsAfterTwentyPacksAndFourSeconds) {
    kv::LogCapture log;
    KvJitterGate g;
    g.Configure(300, false);
    // The sender's clock runs faster than the arrivals: the buffer drains and
    // packs leave as soon as they arrive.
    auto packs = Stream(1000, 40, 33, 200);
    auto out = Replay(g, packs, 1000, 20000);
    ASSERT_EQ(packs.size(), out.size());
    ASSERT_GE(log.Count("Resync video packet output:0! jitt buff is empty."), 1);
    // Some pack was held again for a full 240 ms after the resync.
    bool heldAgain = false;
    for (size_t k = 1; k < out.size(); ++k)
        if (out[k].at == packs[k].arrival + 240) heldAgain = true;
    EXPECT_TRUE(heldAgain);
}

TEST(JitterGateTest, OverFullBufferRunsAheadWithoutDropping) {
    KvJitterGate g;
    g.Configure(300, false);
    // A burst: 60 packs of a 33 ms stream arrive at once.
    auto packs = Stream(1000, 0, 33, 60);
    auto out = Replay(g, packs, 1000, 5000);
    ASSERT_EQ(packs.size(), out.size());
    // By time stamps alone the last would leave at 1240 + 59 * 33; running 5 ms
    // ahead per over-full pack brings it out earlier.
    EXPECT_LT(out.back().at, 1240u + 59u * 33u - 100u);
    for (size_t k = 1; k < out.size(); ++k) EXPECT_LE(out[k - 1].at, out[k].at);
}

TEST(JitterGateTest, StopPackEndsEvenWhileWaiting) {
    KvJitterGate g;
    g.Configure(300, false);
    EXPECT_EQ(KvGateAction::Sleep, g.Step(1000, 900, false, 0));
    EXPECT_EQ(KvGateAction::Stop, g.Step(2000, 1000, true, 0));
}

}  // namespace

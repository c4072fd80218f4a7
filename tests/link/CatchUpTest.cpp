// Catching up when decoding is slower than the stream: the rule on a table
// of cases, and a receiver whose decoder takes 50 ms a frame for a 30 fps
// stream, replayed on simulated time through the adaptive gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "KvAVProcessCore.h"
#include "KvTerminalCore.h"

namespace {

TEST(CatchUpTest, RuleTable) {
    struct Row {
        const char* what;
        bool skipping;  // a skip is in progress before the frame
        uint32_t behind;
        bool key;
        bool disposable;
        KvCatchUpAction action;
        bool skippingAfter;
    } rows[] = {
        {"on time", false, 0, false, false, KvCatchUpAction::Pass, false},
        {"a little late", false, 100, false, true, KvCatchUpAction::Pass, false},
        {"late, nothing refers to it", false, 101, false, true, KvCatchUpAction::DropDisposable, false},
        {"late, referred to", false, 250, false, false, KvCatchUpAction::Pass, false},
        {"far behind", false, 251, false, false, KvCatchUpAction::DropToKey, true},
        {"far behind, disposable", false, 400, false, true, KvCatchUpAction::DropToKey, true},
        {"far behind, but a key frame", false, 400, true, false, KvCatchUpAction::Pass, false},
        {"skipping, not a key frame", true, 0, false, false, KvCatchUpAction::DropToKey, true},
        {"skipping, key frame still far behind", true, 251, true, false, KvCatchUpAction::DropToKey, true},
        {"skipping, key frame caught up", true, 250, true, false, KvCatchUpAction::Pass, false},
    };
    for (const Row& r : rows) {
        KvCatchUp c;
        if (r.skipping) {
            ASSERT_EQ(KvCatchUpAction::DropToKey, c.Decide(1000, false, false));
        }
        EXPECT_EQ(r.action, c.Decide(r.behind, r.key, r.disposable)) << r.what;
        EXPECT_EQ(r.skippingAfter, c.Skipping()) << r.what;
    }
}

struct Sim {
    uint32_t maxShownLagLast20s = 0;  // arrival of a frame -> its picture out of the decoder
    int shown = 0;
    int dropped = 0;
    int keyRequests = 0;
};

// 30 fps for 30 s, key frames every 10 s or 100 ms after a request; each
// decoded frame costs `decodeMs` of the output thread, a dropped one 1 ms.
Sim Simulate(uint32_t decodeMs, bool catchUp) {
    KvJitterGate gate;
    gate.Configure(KV_JITTER_AUTO, false);
    KvCatchUp rule;
    Sim sim;
    uint32_t t = 0;
    uint32_t keyDueAt = 0xFFFFFFFFu;  // pts from which the sender sends a requested key frame
    bool keySent = false;
    const int frames = 900;
    for (int k = 0; k < frames; ++k) {
        const uint32_t pts = static_cast<uint32_t>(k * 1000 / 30);
        const uint32_t arrival = pts + 3;
        bool key = k % 300 == 0;
        if (!keySent && pts >= keyDueAt) {
            key = true;
            keySent = true;
        }
        t = std::max(t, arrival);
        KvGateAction a;
        int guard = 0;
        // Sleep: look again a millisecond on; Again (started over): at once.
        while ((a = gate.Step(t, arrival, false, pts)) != KvGateAction::Output && ++guard < 100000)
            if (a == KvGateAction::Sleep) ++t;
        if (a != KvGateAction::Output) {
            ADD_FAILURE() << "frame " << k << " never left the gate";
            return sim;
        }
        const KvCatchUpAction act = catchUp ? rule.Decide(gate.LastBehindMs(), key, false) : KvCatchUpAction::Pass;
        if (act == KvCatchUpAction::Pass) {
            t += decodeMs;
            gate.Playout().OnDecodeTime(decodeMs);
            ++sim.shown;
            if (pts >= 10000) sim.maxShownLagLast20s = std::max(sim.maxShownLagLast20s, t - arrival);
        } else {
            t += 1;
            ++sim.dropped;
            if (act == KvCatchUpAction::DropToKey && (keySent || keyDueAt == 0xFFFFFFFFu)) {
                // The request reaches the sender; its answer comes 100 ms on.
                keyDueAt = t + 100;
                keySent = false;
                ++sim.keyRequests;
            }
        }
    }
    return sim;
}

TEST(CatchUpTest, SlowDecoderKeepsTheDelayBounded) {
    const Sim without = Simulate(50, /*catchUp=*/false);
    const Sim with = Simulate(50, /*catchUp=*/true);
    // Without the rule the picture falls further behind all the time (at
    // 17 ms a frame); with it the lag stays near the skip bound.
    EXPECT_GT(without.maxShownLagLast20s, 5000u);
    EXPECT_LE(with.maxShownLagLast20s, KvCatchUp::kSkipToKeyMs + 2 * 50 + 100);
    EXPECT_GT(with.dropped, 0);
    EXPECT_GT(with.keyRequests, 0);
    EXPECT_GT(with.shown, 300) << "still shows most of what it can decode";
    // A decoder that keeps up drops nothing.
    const Sim fast = Simulate(10, true);
    EXPECT_EQ(0, fast.dropped);
    EXPECT_EQ(900, fast.shown);
}

}  // namespace

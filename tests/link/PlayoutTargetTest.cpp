// Adaptive playout on simulated time: a 30 fps stream whose frames arrive
// with a given pattern of transit times is replayed through a jitter gate in
// adaptive mode, as the output thread runs it (one look every millisecond),
// and the hold it chose, the frames that left late and the smoothness of the
// output are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KvAVProcessCore.h"
#include "KvPlayoutTarget.h"

namespace {

constexpr uint32_t kStartTick = 4000000000u;  // near the wrap of the tick
constexpr uint32_t kFirstPts = 123456;

struct Frame {
    uint32_t pts;
    uint32_t arrival;
    bool recovered = false;  // waited for a lost packet
};
struct Out {
    uint32_t at;
    uint32_t pts;
    uint32_t target;
};

// Frames of a 30 fps stream over `seconds`, with transit(k, ptsFromStart)
// added to a fixed path delay. Arrival order is kept, as the link hands
// units on in order.
std::vector<Frame> Stream(double seconds, const std::function<uint32_t(int, uint32_t)>& transit,
                          const std::function<bool(int)>& recovered = nullptr) {
    std::vector<Frame> v;
    const int n = static_cast<int>(seconds * 30);
    uint32_t last = kStartTick;
    for (int k = 0; k < n; ++k) {
        const uint32_t rel = static_cast<uint32_t>(k * 1000 / 30);
        uint32_t arrival = kStartTick + 5 + rel + transit(k, rel);
        if (k > 0 && static_cast<int32_t>(arrival - last) < 0) arrival = last;
        last = arrival;
        v.push_back({kFirstPts + rel, arrival, recovered && recovered(k)});
    }
    return v;
}

struct Playback {
    std::vector<Out> out;
    int late = 0;  // frames that left more than 5 ms after their due time
};

// The output loop: a frame that arrived is looked at every millisecond until
// the gate lets it out. `decodeMs` is fed as the decode time of each frame;
// `nack` switches the retransmission room on with this RTT and a loss.
Playback Replay(const std::vector<Frame>& frames, uint32_t decodeMs = 3, int nackRtt = 0) {
    KvJitterGate gate;
    gate.Configure(KV_JITTER_AUTO, /*audio=*/false);
    Playback run;
    uint32_t t = kStartTick;
    size_t head = 0;
    int guard = 0;
    while (head < frames.size() && ++guard < 10000000) {
        const Frame& f = frames[head];
        if (static_cast<int32_t>(f.arrival - t) > 0) {
            ++t;
            continue;
        }
        if (nackRtt > 0) gate.Playout().SetRetransmission(true, nackRtt, true, t);
        const KvGateAction a = gate.Step(t, f.arrival, false, f.pts, /*frameEnd=*/true, f.recovered);
        if (a == KvGateAction::Sleep) {
            ++t;
            continue;
        }
        if (a != KvGateAction::Output) {
            ADD_FAILURE() << "unexpected gate action " << static_cast<int>(a) << " at frame " << head;
            return run;
        }
        if (gate.LastBehindMs() > 5) ++run.late;
        run.out.push_back({t, f.pts, gate.TargetMs()});
        gate.Playout().OnDecodeTime(decodeMs);
        t += decodeMs;  // the thread decodes before it looks again
        ++head;
    }
    return run;
}

uint32_t TargetAt(const Playback& r, size_t index) { return r.out.at(std::min(index, r.out.size() - 1)).target; }

// No step in the output skips or repeats more than a frame: on frames that
// were not late, the output spacing differs from the time-stamp spacing by at
// most one frame interval.
void ExpectSmooth(const std::vector<Frame>& frames, const Playback& r, const std::string& name) {
    int bad = 0;
    for (size_t k = 1; k < r.out.size(); ++k) {
        const int64_t outStep = static_cast<int32_t>(r.out[k].at - r.out[k - 1].at);
        const int64_t ptsStep = static_cast<int32_t>(r.out[k].pts - r.out[k - 1].pts);
        const bool arrivedLate = static_cast<int32_t>(frames[k].arrival - r.out[k - 1].at) > ptsStep;
        if (!arrivedLate && std::abs(outStep - ptsStep) > 34) ++bad;
    }
    EXPECT_EQ(0, bad) << name << ": output steps that skip or repeat more than a frame";
}

struct Case {
    const char* name;
    std::function<uint32_t(int, uint32_t)> transit;
    std::function<bool(int)> recovered;
    int nackRtt;
    uint32_t minTargetAtEnd;  // after the pattern has settled
    uint32_t maxTargetAtEnd;
    double maxLateShare;      // frames that left late, of all
};

class PlayoutPatterns : public ::testing::TestWithParam<Case> {};

TEST_P(PlayoutPatterns, HoldFollowsTheSpreadOfArrivals) {
    const Case& c = GetParam();
    const auto frames = Stream(30, c.transit, c.recovered);
    const Playback r = Replay(frames, 3, c.nackRtt);
    ASSERT_EQ(frames.size(), r.out.size()) << c.name << ": every frame leaves, in order";
    for (size_t k = 1; k < r.out.size(); ++k) ASSERT_EQ(frames[k].pts, r.out[k].pts);
    const uint32_t end = TargetAt(r, r.out.size() - 1);
    EXPECT_GE(end, c.minTargetAtEnd) << c.name;
    EXPECT_LE(end, c.maxTargetAtEnd) << c.name;
    EXPECT_LE(r.late, static_cast<int>(c.maxLateShare * static_cast<double>(frames.size()))) << c.name;
    for (const Out& o : r.out) ASSERT_LE(o.target, KV_PLAYOUT_MAX_MS);
    ExpectSmooth(frames, r, c.name);
}

uint32_t Uniform(int k, uint32_t span, uint32_t seed) {
    std::mt19937 g(seed * 7919u + static_cast<uint32_t>(k));
    return static_cast<uint32_t>(g() % (span + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlayoutPatterns,
    ::testing::Values(
        // A clean path: the hold stays at a few milliseconds.
        Case{"clean", [](int k, uint32_t) { return Uniform(k, 2, 1); }, nullptr, 0, 0, 10, 0.01},
        // Frames spread over 30 ms: the hold covers nearly all of them.
        Case{"jitter30", [](int k, uint32_t) { return Uniform(k, 30, 2); }, nullptr, 0, 25, 45, 0.06},
        // Retransmission on and losses seen: room for three round trips of
        // 20 ms, and a frame in twenty waits one round trip for its resent
        // packet.
        Case{"lossy with NACK", [](int k, uint32_t) { return Uniform(k, 2, 3) + (k % 20 == 7 ? 20u : 0u); },
             [](int k) { return k % 20 == 7; }, 20, 60, 70, 0.02},
        // A frame in four waits 10 to 70 ms for its lost packet (a round trip
        // of 5 ms, a long wait for the repair): the hold keeps room for three
        // round trips and the spread of the other frames (those that left
        // behind a slow repair in arrival order included), not for the
        // slowest repairs, which leave late.
        Case{"recoveries of 10 to 70 ms",
             [](int k, uint32_t) { return Uniform(k, 2, 7) + (k % 4 == 1 ? 10 + Uniform(k, 60, 8) : 0u); },
             [](int k) { return k % 4 == 1; }, 5, 15, 45, 0.30},
        // A slow path from 10 s to 20 s, clean again after: the hold grew and
        // then came back down, slowly.
        Case{"clean, jittery, clean",
             [](int k, uint32_t rel) { return rel >= 10000 && rel < 20000 ? Uniform(k, 40, 4) : Uniform(k, 2, 4); },
             nullptr, 0, 0, 45, 0.06},
        // The path stalls for half a second once; frames that came late are
        // shown late, and the hold settles again.
        Case{"stall",
             [](int, uint32_t rel) { return rel >= 5000 && rel < 5500 ? 5500 - rel : 1u; }, nullptr, 0, 0, 600,
             0.03}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string n = info.param.name;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST(PlayoutTargetTest, GrowsAtOnceAndShrinksByOnePercent) {
    // Clean for 10 s, jittery for 5 s, clean for 20 s.
    const auto frames = Stream(35, [](int k, uint32_t rel) {
        return rel >= 10000 && rel < 15000 ? Uniform(k, 60, 5) : Uniform(k, 1, 5);
    });
    const Playback r = Replay(frames);
    ASSERT_EQ(frames.size(), r.out.size());
    const uint32_t before = TargetAt(r, 299);   // 10 s
    const uint32_t risen = TargetAt(r, 330);    // 1 s into the jitter
    const uint32_t peak = TargetAt(r, 449);     // 15 s
    const uint32_t after1s = TargetAt(r, 479);  // 1 s clean again
    const uint32_t atEnd = TargetAt(r, r.out.size() - 1);
    EXPECT_LE(before, 8u);
    EXPECT_GE(risen, 40u) << "the hold grows within a second of frames coming late";
    EXPECT_GE(peak, 50u);
    // Down by at most 10 ms a second (1 %), plus a millisecond of rounding.
    for (size_t k = 450; k < r.out.size(); ++k) {
        const int64_t fall = int64_t{r.out[k - 1].target} - r.out[k].target;
        const int64_t dt = static_cast<int32_t>(r.out[k].at - r.out[k - 1].at);
        ASSERT_LE(fall, dt / 100 + 1) << "frame " << k;
    }
    EXPECT_GE(after1s + 12, peak) << "no sudden drop once the path is clean";
    EXPECT_LE(atEnd, 10u) << "back down after 20 s clean";
}

TEST(PlayoutTargetTest, SlowDecodeSpreadAddsToTheHold) {
    // Every tenth frame takes 25 ms to decode, the others 3 ms.
    KvPlayoutTarget p;
    uint32_t t = 1000;
    for (int k = 0; k < 300; ++k) {
        p.OnFrame(t, static_cast<uint32_t>(k * 33));
        p.OnDecodeTime(k % 10 == 0 ? 25 : 3);
        t += 33;
    }
    EXPECT_EQ(22u, p.DecodeSpreadMs());
    EXPECT_GE(p.GoalMs(), 22u);
    EXPECT_LE(p.GoalMs(), 30u);
}

TEST(PlayoutTargetTest, RetransmissionRoomOnlyWhileLossIsRecent) {
    KvPlayoutTarget p;
    p.OnFrame(1000, 0);
    struct Row {
        bool nack;
        int rtt;
        bool lossSeen;
        uint32_t lastLoss;
        uint32_t room;
    } rows[] = {
        {false, 30, true, 1000, 0},   // requests off: nothing to wait for
        {true, 30, false, 0, 0},      // no loss seen
        {true, 30, true, 1000, 90},   // three round trips
        {true, 100, true, 1000, 200}, // bounded
        {true, 30, true, 1000 - KvPlayoutTarget::kLossRecentMs - 1, 0},  // loss too long ago
        {true, 0, true, 1000, 0},     // no round trip measured yet
    };
    for (const Row& r : rows) {
        p.SetRetransmission(r.nack, r.rtt, r.lossSeen, r.lastLoss);
        EXPECT_EQ(r.room, p.RetransRoomMs()) << "nack " << r.nack << " rtt " << r.rtt << " loss " << r.lossSeen;
    }
}

TEST(PlayoutTargetTest, SenderClockDriftIsFollowed) {
    // The sender's clock runs 0.2 % fast and then 0.2 % slow: the base
    // transit drifts 2 ms a second, and the hold beyond it stays small.
    for (int sign : {+1, -1}) {
        const auto frames = Stream(60, [sign](int k, uint32_t rel) {
            const int64_t drift = -sign * static_cast<int64_t>(rel) / 500;  // 2 ms a second
            return static_cast<uint32_t>(200 + drift) + Uniform(k, 2, 6);
        });
        const Playback r = Replay(frames);
        ASSERT_EQ(frames.size(), r.out.size());
        EXPECT_LE(TargetAt(r, r.out.size() - 1), 12u) << "drift " << sign;
        EXPECT_LE(r.late, static_cast<int>(frames.size() / 50)) << "drift " << sign;
    }
}

TEST(PlayoutTargetTest, TimeStampsGoingBackStartOver) {
    KvJitterGate gate;
    gate.Configure(KV_JITTER_AUTO, false);
    uint32_t t = 5000;
    int outs = 0;
    // A stream, then a new one whose time stamps start at 0 again, arriving
    // with a very different transit: the gate starts over instead of holding
    // the new stream for the old mapping.
    for (int k = 0; k < 60; ++k) {
        const uint32_t pts = k < 30 ? 90000 + static_cast<uint32_t>(k) * 33 : static_cast<uint32_t>(k - 30) * 33;
        const uint32_t arrival = t;
        for (int look = 0; look < 200; ++look, ++t) {
            const KvGateAction a = gate.Step(t, arrival, false, pts);
            if (a == KvGateAction::Again) continue;
            if (a == KvGateAction::Output) {
                ++outs;
                break;
            }
        }
        t = std::max(t, arrival + 33);
    }
    EXPECT_EQ(60, outs);
    EXPECT_EQ(1u, gate.Resyncs());
}

// The two gates of one output in adaptive playout, sharing the pictures'
// mapping; sound leaves `leadMs` ahead of its pictures.
struct SharedGates {
    explicit SharedGates(int32_t leadMs) {
        video.SetShared(&shared);
        audio.SetShared(&shared);
        video.Configure(KV_JITTER_AUTO, false);
        audio.Configure(KV_JITTER_AUTO, true);
        shared.audioLeadMs.store(leadMs);
    }
    KvPlayoutShared shared;
    KvJitterGate video;
    KvJitterGate audio;
};

TEST(PlayoutTargetTest, SoundFollowsThePicturesAndDropsWhatIsTooLate) {
    SharedGates g(30);
    KvPlayoutShared& shared = g.shared;
    KvJitterGate& video = g.video;
    KvJitterGate& audio = g.audio;
    // Video frames that arrive with 40 ms of spread make the pictures' hold
    // grow; sound arriving on time must then wait for its pictures.
    uint32_t t = 1000;
    for (int k = 0; k < 150; ++k) {
        const uint32_t pts = static_cast<uint32_t>(k) * 33;
        const uint32_t arrival = 1000 + pts + Uniform(k, 40, 9);
        t = std::max(t, arrival);
        while (video.Step(t, arrival, false, pts) == KvGateAction::Sleep) ++t;
    }
    const uint32_t videoDue = shared.videoMapMs.load() + 4950;
    // Sound of time stamp 4950 arriving at its fastest: due 30 ms before its
    // picture.
    const uint32_t soundArrival = 1000 + 4950;
    uint32_t at = soundArrival;
    KvGateAction a;
    while ((a = audio.Step(at, soundArrival, false, 4950)) == KvGateAction::Sleep) ++at;
    EXPECT_EQ(KvGateAction::Output, a);
    EXPECT_EQ(static_cast<int32_t>(videoDue - 30), static_cast<int32_t>(at));
    // Sound that comes more than 80 ms behind its due time is dropped.
    const uint32_t pts2 = 4983;
    const uint32_t lateArrival = shared.videoMapMs.load() + pts2 - 30 + 81;
    EXPECT_EQ(KvGateAction::Drop, audio.Step(lateArrival, lateArrival, false, pts2));
}

}  // namespace

namespace {

// Ten minutes of a sender whose clock runs 0.2 % fast: pictures at 30 fps
// and sound units of 1024 samples at 44.1 kHz, replayed through the two
// gates of one output in adaptive playout. The sound must leave in step with
// its pictures (ahead of them by the sound output's latency) from start to
// end, with none of it dropped: the drift is followed by the mapping both
// media share, and the sound output absorbs it on its side.
TEST(PlayoutTargetTest, SoundStaysInStepOverTenMinutesOfDrift) {
    constexpr int32_t kLead = 63;
    SharedGates g(kLead);
    KvPlayoutShared& shared = g.shared;
    KvJitterGate& video = g.video;
    KvJitterGate& audio = g.audio;
    constexpr double kFast = 1.002;
    // Pictures come with up to 80 ms of spread, so their hold is longer than
    // the lead and the sound (up to 4 ms) can leave ahead of them.
    const auto arrivalOf = [](uint32_t pts, int k, uint32_t spread, uint32_t seed) {
        return static_cast<uint32_t>(kStartTick + 50 + pts / kFast) + Uniform(k, spread, seed);
    };
    const int frames = 10 * 60 * 30;
    const int units = static_cast<int>(10 * 60 * 44100 / 1024);
    int vi = 0, ai = 0, dropped = 0;
    std::vector<int32_t> offsets;  // sound's due time less its picture's, per unit
    uint32_t t = kStartTick;
    for (int guard = 0; guard < 100000000 && (vi < frames || ai < units); ++guard) {
        bool progressed = false;
        if (vi < frames) {
            const uint32_t pts = static_cast<uint32_t>(vi * 1000 / 30);
            const uint32_t arrival = arrivalOf(pts, vi, 80, 11);
            if (static_cast<int32_t>(t - arrival) >= 0) {
                const KvGateAction a = video.Step(t, arrival, false, pts);
                if (a == KvGateAction::Output) {
                    ++vi;
                    progressed = true;
                } else if (a == KvGateAction::Again) {
                    progressed = true;
                }
            }
        }
        if (ai < units) {
            const uint32_t pts = static_cast<uint32_t>(static_cast<uint64_t>(ai) * 1024 * 1000 / 44100);
            const uint32_t arrival = arrivalOf(pts, ai, 4, 12);
            if (static_cast<int32_t>(t - arrival) >= 0) {
                const KvGateAction a = audio.Step(t, arrival, false, pts);
                if (a == KvGateAction::Output || a == KvGateAction::Drop) {
                    if (a == KvGateAction::Drop) ++dropped;
                    if (a == KvGateAction::Output && shared.videoMapValid.load())
                        offsets.push_back(static_cast<int32_t>(t - (pts + shared.videoMapMs.load())));
                    ++ai;
                    progressed = true;
                } else if (a == KvGateAction::Again) {
                    progressed = true;
                }
            }
        }
        if (!progressed) ++t;
    }
    ASSERT_EQ(frames, vi);
    ASSERT_EQ(units, ai);
    EXPECT_EQ(0, dropped);
    ASSERT_GT(offsets.size(), static_cast<size_t>(units - 100));
    // After the first second, every unit leaves within a few ms of its
    // picture's due time less the lead, at the start as after ten minutes.
    int outside = 0;
    for (size_t k = 50; k < offsets.size(); ++k)
        if (std::abs(offsets[k] + kLead) > 5) ++outside;
    EXPECT_EQ(0, outside) << "first " << offsets[50] << " last " << offsets.back();
}

}  // namespace

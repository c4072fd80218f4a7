// The wave output's queue bound and clock-drift correction, on simulated time:
// a sound card pulling 1024 frames every 1024/44100 s by its own clock and a
// sender delivering blocks by another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "KvAudioDrift.h"

namespace {

constexpr int kRate = 44100;
constexpr int64_t kPull = 1024;  // frames per device pull
constexpr double kFramesPerMs = kRate / 1000.0;

// ---------------------------------------------------------------------------
// Apply: whole frames removed or duplicated at spread places.

// Frames numbered 0..n-1, each frame's two 16-bit samples holding its number.
std::vector<uint8_t> NumberedFrames(int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        for (int s = 0; s < 2; ++s) {
            out.push_back(static_cast<uint8_t>(i & 0xff));
            out.push_back(static_cast<uint8_t>(i >> 8));
        }
    }
    return out;
}

std::vector<int> FrameNumbers(std::span<const uint8_t> bytes) {
    std::vector<int> out;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const int left = bytes[at] | (bytes[at + 1] << 8);
        const int right = bytes[at + 2] | (bytes[at + 3] << 8);
        EXPECT_EQ(left, right) << "a frame was split at byte " << at;
        out.push_back(left);
    }
    return out;
}

TEST(presentAudioDrift, ApplyMovesWholeFramesAtSpreadPlaces) {
    struct Case {
        const char* name;
        int frames;
        int correction;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"untouched", 5, 0, {0, 1, 2, 3, 4}},
        {"one duplicated in the middle", 8, 1, {0, 1, 2, 3, 4, 4, 5, 6, 7}},
        {"one removed from the middle", 8, -1, {0, 1, 2, 3, 5, 6, 7}},
        {"two duplicated a half apart", 8, 2, {0, 1, 2, 2, 3, 4, 5, 6, 6, 7}},
        {"two removed a half apart", 8, -2, {0, 1, 3, 4, 5, 7}},
        {"three removed from ten", 10, -3, {0, 2, 3, 4, 6, 7, 9}},
        {"every frame duplicated", 3, 3, {0, 0, 1, 1, 2, 2}},
        {"every frame removed", 3, -3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = NumberedFrames(c.frames);
        std::vector<uint8_t> out(in.size() + 64, 0xEE);
        const size_t written = KvAudioDrift::Apply(in, 4, c.correction, out);
        EXPECT_EQ(written, c.expected.size() * 4);
        EXPECT_EQ(FrameNumbers(std::span<const uint8_t>(out.data(), written)), c.expected);
        // Nothing past what it reports.
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(written), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
}

TEST(presentAudioDrift, ApplyKeepsCorrectionsApartInAFullBlock) {
    // Five corrections in a 1024-frame block (the most at 0.5 %): the marks
    // lie about 205 frames apart, never next to each other or at an edge.
    const std::vector<uint8_t> in = NumberedFrames(1024);
    std::vector<uint8_t> out(in.size() + 64);
    for (int correction : {5, -5}) {
        SCOPED_TRACE(correction);
        const size_t written = KvAudioDrift::Apply(in, 4, correction, out);
        ASSERT_EQ(written, static_cast<size_t>(1024 + correction) * 4);
        const std::vector<int> frames = FrameNumbers(std::span<const uint8_t>(out.data(), written));
        std::vector<int> marks;  // frames that were duplicated or skipped
        int expectNext = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (correction > 0 && i > 0 && frames[i] == frames[i - 1]) {
                marks.push_back(frames[i]);
                continue;
            }
            while (correction < 0 && frames[i] != expectNext) marks.push_back(expectNext++);
            ASSERT_EQ(frames[i], expectNext) << i;
            ++expectNext;
        }
        EXPECT_EQ(marks, (std::vector<int>{102, 307, 512, 716, 921}));
    }
}

TEST(presentAudioDrift, ApplyRefusesWhatItCannotDo) {
    struct Case {
        const char* name;
        size_t inBytes;
        int correction;
        size_t outBytes;
    };
    const Case cases[] = {
        {"a partial frame", 4 * 8 + 2, 0, 64},
        {"more removed than there are frames", 4 * 3, -4, 64},
        {"more duplicated than there are frames", 4 * 3, 4, 64},
        {"no room for the duplicates", 4 * 8, 1, 4 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in(c.inBytes, 7);
        std::vector<uint8_t> out(c.outBytes, 0xEE);
        EXPECT_EQ(KvAudioDrift::Apply(in, 4, c.correction, out), 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}

// ---------------------------------------------------------------------------
// Decide on a held level: the bound, the dead band and the response curve.

TEST(presentAudioDrift, BlockThatWouldPassTheBoundIsDropped) {
    struct Case {
        const char* name;
        int64_t ring;
        int64_t block;
        bool drop;
    };
    // Bound: 100 ms = 4410 frames.
    const Case cases[] = {
        {"empty ring", 0, 1024, false},
        {"fills the ring to the bound exactly", 4410 - 1024, 1024, false},
        {"one frame past the bound", 4410 - 1023, 1024, true},
        {"a small block still fits", 4096, 314, false},
        {"a small block one frame too many", 4096, 315, true},
        {"ring already past the bound", 5000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvAudioDrift drift;
        EXPECT_EQ(drift.Decide({c.ring, kPull / 2}, c.block).drop, c.drop);
    }
}

TEST(presentAudioDrift, CorrectionFollowsTheSmoothedError) {
    struct Case {
        const char* name;
        double errorMs;     // ring fill held this far from the target
        double expectPpm;   // net frames per million: + duplicated, - removed
    };
    const Case cases[] = {
        {"on target", 0, 0},
        {"inside the dead band, too full", 5.5, 0},
        {"inside the dead band, too empty", -5.5, 0},
        // 8 ms = 352.8 frames, held at 353: 353/441 of the full rate.
        {"past the band, too full", 8, -4002},
        {"past the band, too empty", -8, 4002},
        {"at full scale", 10, -5000},
        {"far too full: capped", 30, -5000},
        {"far too empty: capped", -35, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvAudioDrift drift;
        // The device's pull half played: the measure is the ring itself.
        const KvAudioLevel level{drift.TargetFrames() + std::llround(c.errorMs * kFramesPerMs), kPull / 2};
        // Ten seconds for the average to settle, then ten seconds measured.
        for (int i = 0; i < 431; ++i) drift.Decide(level, kPull);
        int64_t net = 0;
        int64_t most = 0;
        const int blocks = 431;
        for (int i = 0; i < blocks; ++i) {
            const KvAudioDriftDecision d = drift.Decide(level, kPull);
            ASSERT_FALSE(d.drop);
            net += d.correction;
            most = std::max<int64_t>(most, std::abs(d.correction));
        }
        const double frames = static_cast<double>(blocks) * kPull;
        const double expected = c.expectPpm * frames / 1e6;
        EXPECT_NEAR(static_cast<double>(net), expected, 1.0 + std::fabs(expected) * 0.002);
        EXPECT_LE(most, KvAudioDrift::MaxCorrectionFrames(kPull, 5000));
    }
}

TEST(presentAudioDrift, CorrectionRunsOnUntilBackNearTheTarget) {
    // Hysteresis: corrections start beyond 6 ms and stop only within 1 ms,
    // so a fill pulled back from outside keeps being pulled through the band.
    KvAudioDrift drift;
    auto hold = [&](double errorMs, int blocks) {
        int64_t net = 0;
        const KvAudioLevel level{drift.TargetFrames() + std::llround(errorMs * kFramesPerMs), kPull / 2};
        for (int i = 0; i < blocks; ++i) net += drift.Decide(level, kPull).correction;
        return net;
    };
    EXPECT_EQ(hold(4, 431), 0) << "reached from inside the band";
    EXPECT_LT(hold(20, 431), 0) << "past the band";
    EXPECT_LT(hold(4, 431), 0) << "back inside the band, still correcting";
    hold(0.5, 431);
    EXPECT_FALSE(drift.Correcting());
    EXPECT_EQ(hold(4, 431), 0) << "stopped near the target, left alone again";
}

// ---------------------------------------------------------------------------
// A whole session on simulated time.

struct SessionResult {
    double worstErrorMs = 0;      // largest |smoothed fill - target| after convergence
    double worstWindowPpm = 0;    // largest |correction| share in any one-second window
    double netPpm = 0;            // net correction after convergence, + duplicated
    int64_t correctedAfter = 0;   // |corrections| after convergence
    int64_t dropsAfter = 0;       // blocks dropped after convergence
    int64_t underrunsAfter = 0;   // pulls that found fewer than a pull's frames
    int64_t maxRing = 0;          // most frames ever in the ring
    int64_t dropsInBurst = 0;
    bool dropsJustified = true;   // every dropped block would have passed the bound
};

struct SessionCase {
    const char* name;
    int driftPpm;     // sender faster (+) or slower (-) than the card
    int jitterMs;     // blocks arrive up to this late, at random
    int64_t block;    // frames per block
    int burstAtS;     // 0: none; else this many blocks arrive at once at that second
    int burstBlocks;
};

SessionResult RunSession(const SessionCase& c, double seconds, double settleS) {
    KvAudioDrift drift;
    SessionResult r;
    const double pullUs = 1e6 * kPull / kRate;
    const double blockUs = 1e6 * static_cast<double>(c.block) / (kRate * (1.0 + c.driftPpm / 1e6));
    double nextPullUs = pullUs;
    int64_t blockIndex = 0;
    double lastPullUs = 0;
    int64_t ring = 0;
    uint32_t seed = 12345;
    auto jitterUs = [&] {
        seed = seed * 1664525u + 1013904223u;
        return c.jitterMs * 1000.0 * ((seed >> 8) & 0xffff) / 65536.0;
    };
    double nextBlockUs = jitterUs();
    int burstLeft = 0;
    bool burstDone = c.burstAtS == 0;

    double windowStartUs = 0;
    int64_t windowFrames = 0, windowCorrected = 0;
    int64_t framesAfter = 0, netAfter = 0;

    while (true) {
        const bool pull = nextPullUs <= nextBlockUs && burstLeft == 0;
        const double now = pull ? nextPullUs : nextBlockUs;
        if (now > seconds * 1e6) break;
        const bool settled = now > settleS * 1e6;
        if (pull) {
            if (ring < kPull && settled) ++r.underrunsAfter;
            ring -= std::min(ring, kPull);
            lastPullUs = now;
            nextPullUs += pullUs;
            continue;
        }
        // The player reads a millisecond clock.
        const int64_t elapsedMs = static_cast<int64_t>(now / 1000) - static_cast<int64_t>(lastPullUs / 1000);
        const KvAudioLevel level{ring, std::max<int64_t>(0, kPull - std::llround(elapsedMs * kFramesPerMs))};
        const KvAudioDriftDecision d = drift.Decide(level, c.block);
        if (d.drop) {
            if (ring + c.block <= drift.BoundFrames()) r.dropsJustified = false;
            if (burstLeft > 0) ++r.dropsInBurst;
            if (settled && burstLeft == 0) ++r.dropsAfter;
        } else {
            ring += c.block + d.correction;
            r.maxRing = std::max(r.maxRing, ring);
        }
        if (settled) {
            const double errorMs = (drift.SmoothedFillFrames() - static_cast<double>(drift.TargetFrames())) / kFramesPerMs;
            r.worstErrorMs = std::max(r.worstErrorMs, std::fabs(errorMs));
            framesAfter += c.block;
            netAfter += d.correction;
            r.correctedAfter += std::abs(d.correction);
        }
        windowFrames += c.block;
        windowCorrected += std::abs(d.correction);
        if (now - windowStartUs >= 1e6) {
            r.worstWindowPpm = std::max(r.worstWindowPpm, 1e6 * static_cast<double>(windowCorrected) / static_cast<double>(windowFrames));
            windowStartUs = now;
            windowFrames = windowCorrected = 0;
        }

        if (burstLeft > 0) {
            --burstLeft;
            continue;  // the rest of the burst arrives at the same instant
        }
        if (!burstDone && now >= c.burstAtS * 1e6) {
            burstDone = true;
            burstLeft = c.burstBlocks - 1;
            continue;
        }
        ++blockIndex;
        nextBlockUs = static_cast<double>(blockIndex) * blockUs + jitterUs();
    }
    r.netPpm = framesAfter ? 1e6 * static_cast<double>(netAfter) / static_cast<double>(framesAfter) : 0;
    return r;
}

TEST(presentAudioDrift, TenMinuteSessionsStayNearTheTarget) {
    // The ring starts empty; after the first minute the smoothed fill stays
    // within 10 ms of the 40 ms target, the correction never passes 0.5 % in
    // any second, and over the session it matches the drift.
    const SessionCase cases[] = {
        {"sender 0.2 % fast", 2000, 0, 1024, 0, 0},
        {"sender 0.2 % slow", -2000, 0, 1024, 0, 0},
        {"exact rate", 0, 0, 1024, 0, 0},
        {"0.2 % fast, 8 ms jitter", 2000, 8, 1024, 0, 0},
        {"0.2 % slow, 8 ms jitter", -2000, 8, 1024, 0, 0},
        {"exact rate, 8 ms jitter", 0, 8, 1024, 0, 0},
        {"0.2 % fast, small blocks", 2000, 3, 256, 0, 0},
        {"0.4 % slow", -4000, 3, 1024, 0, 0},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionResult r = RunSession(c, /*seconds=*/600, /*settleS=*/60);
        EXPECT_LE(r.worstErrorMs, 10.0);
        // A window is at least a second: the rate plus the frame carried in and out.
        EXPECT_LE(r.worstWindowPpm, 5000 + 1e6 * 2.0 / kRate);
        EXPECT_EQ(r.dropsAfter, 0);
        EXPECT_EQ(r.underrunsAfter, 0);
        if (c.driftPpm == 0) {
            // A steady stream, once on target, is left alone.
            EXPECT_EQ(r.correctedAfter, 0);
        } else {
            // Removing what a fast sender adds, adding what a slow one lacks:
            // the fill is bounded, so over nine minutes the net correction
            // is the drift to within a few percent.
            EXPECT_NEAR(r.netPpm, -c.driftPpm, std::abs(c.driftPpm) * 0.05);
        }
    }
}

TEST(presentAudioDrift, BurstIsDroppedAtTheBoundAndTheFillComesBack) {
    // A settled stream (fill about 40 ms) gets twelve blocks at once at 120 s:
    // those that would pass 100 ms are dropped, the ring never holds more than
    // the bound, and a minute later the fill is back near the target.
    const SessionCase c{"burst", 2000, 3, 1024, 120, 12};
    const SessionResult r = RunSession(c, /*seconds=*/240, /*settleS=*/180);
    EXPECT_TRUE(r.dropsJustified);
    EXPECT_GE(r.dropsInBurst, 12 - 3);  // at most three more blocks fit on top of 40 ms
    EXPECT_LE(r.maxRing, 4410);
    EXPECT_LE(r.worstErrorMs, 10.0);
    EXPECT_EQ(r.dropsAfter, 0);
}

}  // namespace

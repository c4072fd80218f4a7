// The offset probe's pure pieces: finding a beep's first loud sample in the
// sound handed to the device, and telling a bright picture from a dark one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AvProbe.h"

namespace {

using kvplayer::CBeepOnset;
using kvplayer::KvPlaneMean;

// Stereo buffer of `frames`; channel 0 holds `value` from `from` on (the
// other channel stays silent: only channel 0 counts).
std::vector<int16_t> Stereo(int frames, int from, int16_t value) {
    std::vector<int16_t> s(static_cast<size_t>(frames) * 2, 0);
    for (int i = from; i < frames; ++i) s[static_cast<size_t>(i) * 2] = value;
    return s;
}

TEST(AvProbe, BeepOnsetAfterQuietAcrossBuffers) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int16_t>> buffers;  // (loud from, value) per 100-frame buffer; from 100: none
        std::vector<int> want;                         // onset per buffer, -1 none
    };
    const std::vector<Case> cases = {
        {"quiet then loud in one buffer", {{60, 5000}}, {60}},
        {"negative samples count as loud", {{60, -5000}}, {60}},
        {"below the threshold is quiet", {{60, 3999}}, {-1}},
        {"loud from the start: not enough quiet before", {{0, 5000}}, {-1}},
        {"quiet spread over buffers", {{100, 0}, {100, 0}, {10, 5000}}, {-1, -1, 10}},
        {"a beep going on is not a new onset", {{60, 5000}, {0, 5000}}, {60, -1}},
        {"too short a pause is no new onset", {{60, 5000}, {30, 5000}}, {60, -1}},
        {"a long enough pause is", {{60, 5000}, {100, 0}, {0, 5000}}, {60, -1, 0}},
    };
    for (const Case& c : cases) {
        CBeepOnset onset(/*loud=*/4000, /*quietFrames=*/50);
        for (size_t b = 0; b < c.buffers.size(); ++b) {
            const auto s = Stereo(100, c.buffers[b].first, c.buffers[b].second);
            EXPECT_EQ(onset.Find(s.data(), 100, 2), c.want[b]) << c.what << ", buffer " << b;
        }
    }
}

TEST(AvProbe, PlaneMeanTellsBrightFromDark) {
    const int w = 64, h = 36, stride = 80;
    std::vector<uint8_t> plane(static_cast<size_t>(stride) * h, 16);
    EXPECT_EQ(KvPlaneMean(plane.data(), stride, w, h), 16);
    // The padding beyond the width is not looked at.
    for (int y = 0; y < h; ++y)
        for (int x = w; x < stride; ++x) plane[static_cast<size_t>(y) * stride + x] = 255;
    EXPECT_EQ(KvPlaneMean(plane.data(), stride, w, h), 16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) plane[static_cast<size_t>(y) * stride + x] = 235;
    EXPECT_EQ(KvPlaneMean(plane.data(), stride, w, h), 235);
    // Half bright: between.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) plane[static_cast<size_t>(y) * stride + x] = 16;
    EXPECT_NEAR(KvPlaneMean(plane.data(), stride, w, h), (16 + 235) / 2, 2);
    EXPECT_EQ(KvPlaneMean(nullptr, stride, w, h), 0);
}

}  // namespace

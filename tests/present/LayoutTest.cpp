// Letterbox and caption rectangles of the mirror window.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

#include "PresentLayout.h"

namespace {

// One table row: window and picture sizes in pixels, and the rectangle KvLetterboxRect must return
// for them.
struct LetterboxCase {
    const char* name;
    uint32_t windowWidth, windowHeight, pictureWidth, pictureHeight;
    KvRect expected;
};

// Worked example for the portrait row: width 1080*720/1280 = 607.5 truncates to 607, and x is
// (1920 - 607) / 2 = 656. For the 5:4 row, height 1280*1080/1920 = 720 and y is (1024 - 720) / 2 =
// 152.
const LetterboxCase kLetterboxCases[] = {
    {"same aspect fills the window", 1920, 1080, 1280, 720, {0, 0, 1920, 1080}},
    {"portrait is pillarboxed", 1920, 1080, 720, 1280, {656, 0, 607, 1080}},
    {"tall phone picture", 1920, 1080, 1080, 2340, {711, 0, 498, 1080}},
    {"taller phone picture", 1920, 1080, 1440, 3200, {717, 0, 486, 1080}},
    {"wide picture in a 5:4 window is letterboxed", 1280, 1024, 1920, 1080, {0, 152, 1280, 720}},
    {"equal products take the pillarbox branch", 960, 540, 1920, 1080, {0, 0, 960, 540}},
    // 1921*720/1280 = 1080.56: the height truncates and the spare line is
    // split as (1081 - 1080) / 2 = 0.
    {"truncating division", 1921, 1081, 1280, 720, {0, 0, 1921, 1080}},
    // 1080*1081/1920 = 608.06 -> 608, x (1920 - 608) / 2 = 656.
    {"odd sizes", 1920, 1080, 1081, 1920, {656, 0, 608, 1080}},
    // 2160 * 1988414 passes 2^32: wrapped to 32 bits it would come out as
    // 6944, take the pillarbox branch and put a 6-pixel column at x 2045.
    {"products beyond 32 bits", 4096, 2160, 1988414, 1000, {0, 1079, 4096, 2}},
    {"picture without width", 1920, 1080, 0, 720, {0, 0, 0, 0}},
    {"picture without height", 1920, 1080, 1280, 0, {0, 0, 0, 0}},
    {"window without area", 0, 0, 1280, 720, {0, 0, 0, 0}},
};

// Lets gtest print a failing parameter as its sizes rather than as raw bytes; the case name
// already appears in the test name.
void PrintTo(const LetterboxCase& c, std::ostream* os) {
    *os << c.windowWidth << "x" << c.windowHeight << " window, " << c.pictureWidth << "x" << c.pictureHeight
        << " picture";
}

class presentLetterbox : public testing::TestWithParam<LetterboxCase> {};

TEST_P(presentLetterbox, Rectangle) {
    const LetterboxCase& c = GetParam();
    const KvRect r = KvLetterboxRect(c.windowWidth, c.windowHeight, c.pictureWidth, c.pictureHeight);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.w, c.expected.w);
    EXPECT_EQ(r.h, c.expected.h);
    // Whatever the sizes, the rectangle stays inside the window.
    EXPECT_LE(static_cast<int64_t>(r.x) + r.w, static_cast<int64_t>(c.windowWidth));
    EXPECT_LE(static_cast<int64_t>(r.y) + r.h, static_cast<int64_t>(c.windowHeight));
}

// Turns each case name into a gtest test name by replacing every character that is not a letter or
// digit with '_'. For example, "same aspect fills the window" becomes
// same_aspect_fills_the_window. The names must stay distinct for the suite to register.
INSTANTIATE_TEST_SUITE_P(Table, presentLetterbox, testing::ValuesIn(kLetterboxCases),
                         [](const testing::TestParamInfo<LetterboxCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

struct CaptionCase {
    uint32_t screenWidth, screenHeight;
    KvRect expected;
};

// The box keeps a fixed 10,10 offset and scales 250x60 with the screen. For 1366x768:
// 1366*250/1920 = 177.86 and 768*60/1080 = 42.67, both truncated.
TEST(presentCaptionRect, FollowsTheScreen) {
    const CaptionCase cases[] = {
        {1920, 1080, {10, 10, 250, 60}},
        {3840, 2160, {10, 10, 500, 120}},
        {1366, 768, {10, 10, 177, 42}},  // 177.86 and 42.67 truncate
        {960, 540, {10, 10, 125, 30}},
        {0, 0, {10, 10, 0, 0}},
    };
    for (const CaptionCase& c : cases) {
        // The trace names the screen size, so a failure shows which row it came from.
        SCOPED_TRACE(testing::Message() << c.screenWidth << "x" << c.screenHeight);
        EXPECT_EQ(KvCaptionRect(c.screenWidth, c.screenHeight), c.expected);
    }
}

}  // namespace

/*
 * Tests the main window's layout arithmetic and the text helpers it draws with. These cover
 * element placements for given screen sizes and the version string built from two packed version
 * words. They also cover byte-bounded UTF-8 truncation and the network line that joins the network
 * and device names within 127 bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "AppIdentity.h"
#include "MainWindowLayout.h"

namespace {

struct LayoutCase {
    int width;
    int height;
    KvTextPlacement letterCode;
    KvTextPlacement networkLine;
    KvSquarePlacement qrCode;
    KvTextPlacement version;
};

void ExpectText(const KvTextPlacement& got, const KvTextPlacement& want, const char* what) {
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_EQ(got.centreX, want.centreX) << what;
    EXPECT_EQ(got.top, want.top) << what;
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, PlacesEveryElement) {
    const LayoutCase& c = GetParam();
    const KvMainWindowLayout l = ComputeMainWindowLayout(c.width, c.height);
    ExpectText(l.letterCode, c.letterCode, "letter code");
    ExpectText(l.networkLine, c.networkLine, "network line");
    ExpectText(l.version, c.version, "version");
    EXPECT_EQ(l.qrCode.left, c.qrCode.left);
    EXPECT_EQ(l.qrCode.top, c.qrCode.top);
    EXPECT_EQ(l.qrCode.side, c.qrCode.side);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, LayoutTest,
    ::testing::Values(
        LayoutCase{1920, 1080, {150, 300, 730}, {35, 600, 930}, {147, 409, 300}, {15, 1820, 980}},
        // A 3840-wide screen puts the letter code at its centre, 200 high.
        LayoutCase{3840, 2160, {200, 1920, 720}, {70, 1200, 1860}, {295, 819, 600}, {30, 3640, 1960}},
        LayoutCase{1366, 768, {106, 213, 520}, {24, 426, 662}, {104, 291, 213}, {10, 1295, 697}}));

// Away from the 3840 special case the QR square sits in the letter code's
// column and ends above it, inside the screen.
TEST(LayoutPropertyTest, QrSquareSitsAboveTheLetterCode) {
    const int sizes[][2] = {{800, 600}, {1024, 768}, {1280, 720}, {1280, 1024}, {1366, 768}, {1440, 900},
                            {1600, 900}, {1920, 1080}, {1920, 1200}, {2560, 1440}, {3440, 1440}, {3000, 2000}};
    // For every size the square must start at or right of the left edge and end inside the width.
    // It must also finish above the letter code's top and have its centre within half a side of
    // the letter code's centre.
    for (const auto& s : sizes) {
        const KvMainWindowLayout l = ComputeMainWindowLayout(s[0], s[1]);
        const KvSquarePlacement& q = l.qrCode;
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        EXPECT_GE(q.left, 0);
        EXPECT_LE(q.left + q.side, s[0]);
        EXPECT_LE(q.top + q.side, l.letterCode.top);
        EXPECT_LE(std::abs(q.left + q.side / 2 - l.letterCode.centreX), q.side / 2);
    }
}

// ms and ls are the two 32-bit version words, each holding two 16-bit parts with the high half
// first, so (2u << 16) | 3u reads as 2.3.
struct VersionCase {
    uint32_t ms;
    uint32_t ls;
    const char* text;
};

class VersionTextTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTextTest, FourOrTwoParts) {
    EXPECT_EQ(MakeVersionText(GetParam().ms, GetParam().ls), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTextTest,
                         ::testing::Values(VersionCase{KV_FILE_VERSION_MS, KV_FILE_VERSION_LS, "v1.0.1.4"},
                                           VersionCase{(2u << 16) | 3u, 0, "v2.3"},
                                           VersionCase{0, 5, "v0.0.0.5"}, VersionCase{0, 0, "v"},
                                           VersionCase{(65535u << 16) | 65535u, (65535u << 16) | 1u,
                                                       "v65535.65535.65535.1"}));

struct CutCase {
    const char* text;
    size_t max;
    const char* expected;
};

class TruncateUtf8Test : public ::testing::TestWithParam<CutCase> {};

TEST_P(TruncateUtf8Test, NeverSplitsACharacter) {
    EXPECT_EQ(TruncateUtf8(GetParam().text, GetParam().max), GetParam().expected);
}

// max counts bytes: 投 takes three and the emoji four, so a limit that falls inside a character
// drops that whole character.
INSTANTIATE_TEST_SUITE_P(Cuts, TruncateUtf8Test,
                         ::testing::Values(CutCase{"abc", 2, "ab"}, CutCase{"abc", 3, "abc"}, CutCase{"abc", 9, "abc"},
                                           CutCase{"投", 2, ""}, CutCase{"投", 3, "投"}, CutCase{"a投", 3, "a"},
                                           CutCase{"a投b", 4, "a投"}, CutCase{"\xF0\x9F\x98\x80x", 3, ""},
                                           CutCase{"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
                                           CutCase{"", 0, ""}, CutCase{"x", 0, ""}));

TEST(NetworkLineTest, NamesJoinedWithFourBlanks) {
    EXPECT_EQ(MakeNetworkLine("HomeNet", "Brisval投屏-007"), "连接网络:HomeNet    设备名称:Brisval投屏-007");
}

struct LineCase {
    size_t netNameLength;  // ASCII letters
    size_t expectedBytes;
};

class NetworkLineCutTest : public ::testing::TestWithParam<LineCase> {};

// "连接网络:" is 13 bytes and "    设备名称:" 17, so with a network name of
// n ASCII letters the device name's three-byte characters start at byte
// 30 + n; the one that would cross byte 127 is left out whole.
TEST_P(NetworkLineCutTest, CutAt127BytesOnACharacterBoundary) {
    const std::string netName(GetParam().netNameLength, 'a');
    const std::string device = "投投投投投投";
    const std::string line = MakeNetworkLine(netName, device);
    EXPECT_EQ(line.size(), GetParam().expectedBytes);
    const std::string full = "连接网络:" + netName + "    设备名称:" + device;
    // The cut line must still be a prefix of the uncut text.
    EXPECT_EQ(full.compare(0, line.size(), line), 0);
}

// With n = 94 the first character fills bytes 124 to 126, for 127. With n = 95 it would need byte
// 127, so the line stays at 125. With n = 96 it ends at 126. With n = 200 the cut falls inside the
// ASCII name at 127. With n = 10 everything fits: 40 + 18 = 58.
INSTANTIATE_TEST_SUITE_P(Lengths, NetworkLineCutTest,
                         ::testing::Values(LineCase{94, 127}, LineCase{95, 125}, LineCase{96, 126},
                                           LineCase{200, 127}, LineCase{10, 58}));

}  // namespace

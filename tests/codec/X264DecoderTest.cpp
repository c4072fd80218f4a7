// CX264_Decoder against real libx264 streams made by the ffmpeg command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KvMediaFixture.h"
#include "KvX264_Decoder.h"
#include "LogCapture.h"

namespace {

using kv::media::H264ClipOptions;

// What the media process gives every decoder: 1920 x 1280 x 3 bytes.
constexpr size_t kOutBytes = 7372800;
constexpr uint8_t kGuard = 0xA5;

class X264DecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_dir = new kv::media::TempDir(); }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static std::vector<uint8_t> Clip(const std::string& name, const H264ClipOptions& o) {
        const std::string path = kv::media::MakeH264Clip(*s_dir, name, o);
        EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
        return path.empty() ? std::vector<uint8_t>() : kv::media::ReadFileBytes(path);
    }

    void SetUp() override {
        m_out.assign(kOutBytes, kGuard);
        ASSERT_TRUE(m_dec.Open());
    }

    int Decode(std::span<const uint8_t> unit, int* w, int* h) { return m_dec.Decode(unit, m_out, w, h); }
    bool OutUntouched() const {
        return std::all_of(m_out.begin(), m_out.end(), [](uint8_t b) { return b == kGuard; });
    }

    static kv::media::TempDir* s_dir;
    CX264_Decoder m_dec;
    std::vector<uint8_t> m_out;
};

kv::media::TempDir* X264DecoderTest::s_dir = nullptr;

// Each access unit, handed over alone, comes out as its own picture in the
// same call, byte-identical to what the ffmpeg command decodes, whatever the
// size (strides wider than the picture, cropped coded height) and the number
// of slices, with slice threading and with one thread.
struct ClipCase {
    const char* name;
    int width;
    int height;
    int slices;
    int threads;  // 0 = default slice threading
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class X264DecoderClipTest : public X264DecoderTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(X264DecoderClipTest, EveryUnitGivesItsPictureInTheSameCall) {
    const ClipCase& c = GetParam();
    H264ClipOptions o;
    o.width = c.width;
    o.height = c.height;
    o.frames = 4;
    o.slices = c.slices;
    const std::string path = kv::media::MakeH264Clip(*s_dir, std::string(c.name) + ".h264", o);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> stream = kv::media::ReadFileBytes(path);
    const std::vector<uint8_t> reference = kv::media::DecodeToI420(*s_dir, path);
    const size_t pictureBytes = static_cast<size_t>(c.width) * c.height * 3 / 2;
    ASSERT_EQ(reference.size(), pictureBytes * o.frames);

    if (c.threads > 0) {
        m_dec.SetThreads(c.threads, false);
        ASSERT_TRUE(m_dec.Open());
    }
    const auto units = kv::media::SplitAccessUnits(stream);
    ASSERT_EQ(units.size(), static_cast<size_t>(o.frames));
    for (size_t i = 0; i < units.size(); ++i) {
        int w = 0, h = 0;
        ASSERT_EQ(Decode(units[i], &w, &h), static_cast<int>(pictureBytes)) << "unit " << i;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(0, std::memcmp(m_out.data(), reference.data() + i * pictureBytes, pictureBytes))
            << "picture " << i << " differs from the reference decode";
        EXPECT_EQ(m_out[pictureBytes], kGuard) << "wrote past the picture";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, X264DecoderClipTest,
                         ::testing::Values(ClipCase{"hd720", 1280, 720, 1, 0},
                                           ClipCase{"narrow200x120", 200, 120, 1, 0},
                                           ClipCase{"full1080", 1920, 1080, 1, 0},
                                           ClipCase{"sliced640x360", 640, 360, 4, 0},
                                           ClipCase{"sliced640x360_onethread", 640, 360, 4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X264DecoderTest, HdPictureIs1382400Bytes) {
    H264ClipOptions o;
    o.width = 1280;
    o.height = 720;
    o.frames = 1;
    const auto stream = Clip("one720.h264", o);
    int w = 0, h = 0;
    EXPECT_EQ(Decode(stream, &w, &h), 1382400);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

// Input checks: refused units leave the out size alone; accepted ones report
// the decoder's size (the initial 1920 x 1280 before any SPS).
struct HeadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* log;  // nullptr: accepted
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class X264DecoderHeadTest : public X264DecoderTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(X264DecoderHeadTest, ChecksTheHead) {
    const HeadCase& c = GetParam();
    kv::LogCapture log;
    int w = -1, h = -1;
    EXPECT_EQ(Decode(c.bytes, &w, &h), 0);
    if (c.log) {
        EXPECT_EQ(log.Count(c.log), 1);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    } else {
        EXPECT_TRUE(log.Entries().empty());
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1280);
    }
    EXPECT_TRUE(OutUntouched());
}

INSTANTIATE_TEST_SUITE_P(
    Heads, X264DecoderHeadTest,
    ::testing::Values(
        HeadCase{"FiveBytes", {0, 0, 0, 1, 0x09}, "Invalid NALU with too short Head!!!"},
        HeadCase{"Empty", {}, "Invalid NALU with too short Head!!!"},
        HeadCase{"SixBytesThreeByteStartCode", {0, 0, 1, 0x09, 0xF0, 0}, nullptr},
        HeadCase{"FourByteStartCode", {0, 0, 0, 1, 0x09, 0xF0, 0}, nullptr},
        HeadCase{"TwoByteStart", {0, 1, 0x09, 0xF0, 0, 0}, "Invalid NALU Head!!!"},
        HeadCase{"NoStartCode", {1, 0x09, 0xF0, 0, 0, 0}, "Invalid NALU Head!!!"},
        HeadCase{"FiveZeroes", {0, 0, 0, 0, 1, 0x09}, "Invalid NALU Head!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit of exactly 2,097,152 bytes is decoded (a real key frame followed by
// zero bytes); one byte more is refused.
TEST_F(X264DecoderTest, SizeLimit) {
    H264ClipOptions o;
    o.width = 1280;
    o.height = 720;
    o.frames = 1;
    const auto stream = Clip("limit720.h264", o);
    ASSERT_LT(stream.size(), KV_DEC_MAX_AU_BYTES);

    std::vector<uint8_t> big(KV_DEC_MAX_AU_BYTES + 1, 0);
    std::copy(stream.begin(), stream.end(), big.begin());
    {
        kv::LogCapture log;
        int w = -1, h = -1;
        EXPECT_EQ(Decode(std::span(big), &w, &h), 0);
        EXPECT_EQ(log.Count("Invalid NALU with too large size:2097153!"), 1);
        EXPECT_EQ(w, -1);
        EXPECT_TRUE(OutUntouched());
    }
    int w = -1, h = -1;
    EXPECT_EQ(Decode(std::span(big).first(KV_DEC_MAX_AU_BYTES), &w, &h), 1382400);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
}

// A picture that does not fit the caller's buffer is refused, not written.
TEST_F(X264DecoderTest, PictureLargerThanCallerBufferIsRefused) {
    H264ClipOptions o;
    o.width = 1280;
    o.height = 720;
    o.frames = 2;
    const auto stream = Clip("fit720.h264", o);
    const auto units = kv::media::SplitAccessUnits(stream);
    ASSERT_EQ(units.size(), 2u);

    kv::LogCapture log;
    int w = 0, h = 0;
    EXPECT_EQ(m_dec.Decode(units[0], std::span(m_out).first(1382399), &w, &h), 0);
    EXPECT_TRUE(OutUntouched());
    EXPECT_EQ(m_dec.GetRefusedPictures(), 1u);
    EXPECT_EQ(log.CountContaining("refused"), 1);
    EXPECT_EQ(w, 1280);
    // The decoder goes on; an exact fit is written.
    EXPECT_EQ(m_dec.Decode(units[1], std::span(m_out).first(1382400), &w, &h), 1382400);
    EXPECT_EQ(m_out[1382400], kGuard);
}

// Only 8-bit 4:2:0 pictures are copied as I420; others are refused.
TEST_F(X264DecoderTest, NonI420PictureIsRefused) {
    H264ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = 1;
    o.pixFmt = "yuv444p";
    const auto stream = Clip("full444.h264", o);
    int w = 0, h = 0;
    EXPECT_EQ(Decode(stream, &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(m_dec.GetRefusedPictures(), 1u);
    EXPECT_TRUE(OutUntouched());
}

// Pictures that leave the decoder after it has switched to a new size (held
// back for B-frame reordering) are not written: neither smaller ones nor
// rotated ones of the same area, whose rows would not match the new size.
struct SwitchCase {
    const char* name;
    int firstWidth, firstHeight, secondWidth, secondHeight;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class X264DecoderSwitchTest : public X264DecoderTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(X264DecoderSwitchTest, LeftoverPictureOfOldSizeIsNotWritten) {
    const SwitchCase& c = GetParam();
    H264ClipOptions a;
    a.width = c.firstWidth;
    a.height = c.firstHeight;
    a.frames = 10;
    a.bframes = 3;
    H264ClipOptions b = a;
    b.width = c.secondWidth;
    b.height = c.secondHeight;
    b.frames = 5;
    const auto first = Clip(std::string(c.name) + "_a.h264", a);
    const auto second = Clip(std::string(c.name) + "_b.h264", b);
    const auto unitsA = kv::media::SplitAccessUnits(first);
    const auto unitsB = kv::media::SplitAccessUnits(second);
    ASSERT_EQ(unitsA.size(), 10u);
    ASSERT_FALSE(unitsB.empty());

    int w = 0, h = 0;
    for (const auto& u : unitsA) {
        const int r = Decode(u, &w, &h);
        EXPECT_TRUE(r == 0 || r == c.firstWidth * c.firstHeight * 3 / 2);
    }
    // The key frame of the new size flushes the old pictures still held for
    // reordering; none of them is written with the new size.
    std::fill(m_out.begin(), m_out.end(), kGuard);
    EXPECT_EQ(Decode(unitsB[0], &w, &h), 0);
    EXPECT_EQ(w, c.secondWidth);
    EXPECT_EQ(h, c.secondHeight);
    EXPECT_TRUE(OutUntouched());

    // The new pictures follow at their size.
    int written = 0;
    for (size_t i = 1; i < unitsB.size(); ++i) {
        const int r = Decode(unitsB[i], &w, &h);
        if (r > 0) {
            EXPECT_EQ(r, c.secondWidth * c.secondHeight * 3 / 2);
            ++written;
        }
    }
    EXPECT_GT(written, 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, X264DecoderSwitchTest,
                         ::testing::Values(SwitchCase{"SmallToLarge", 320, 240, 640, 480},
                                           SwitchCase{"Rotated", 320, 240, 240, 320}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X264DecoderTest, LifecycleOpenCloseReopen) {
    H264ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = 1;
    const auto stream = Clip("life.h264", o);

    CX264_Decoder dec;
    int w = -1, h = -1;
    EXPECT_EQ(dec.Decode(stream, m_out, &w, &h), 0) << "decoding before Open";
    EXPECT_TRUE(dec.Open());
    EXPECT_EQ(dec.Decode(stream, m_out, &w, &h), 320 * 240 * 3 / 2);
    dec.Close();
    dec.Close();
    EXPECT_FALSE(dec.IsOpen());
    EXPECT_EQ(dec.Decode(stream, m_out, &w, &h), 0) << "decoding after Close";
    EXPECT_TRUE(dec.Open());
    EXPECT_EQ(dec.Decode(stream, m_out, &w, &h), 320 * 240 * 3 / 2);
}

// Damaged input does not stop the decoder: after garbage and a unit cut in
// half, the next key frame decodes normally.
TEST_F(X264DecoderTest, RecoversAfterDamagedUnits) {
    H264ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = 4;
    o.gop = 2;
    const auto stream = Clip("damage.h264", o);
    const auto units = kv::media::SplitAccessUnits(stream);
    ASSERT_EQ(units.size(), 4u);
    ASSERT_EQ(kv::media::FirstNalType(units[2]), 7);

    int w = 0, h = 0;
    EXPECT_EQ(Decode(units[0], &w, &h), 320 * 240 * 3 / 2);
    std::vector<uint8_t> garbage(3000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    garbage[0] = 0, garbage[1] = 0, garbage[2] = 0, garbage[3] = 1, garbage[4] = 0x41;
    Decode(garbage, &w, &h);
    Decode(units[1].first(units[1].size() / 2), &w, &h);
    EXPECT_EQ(Decode(units[2], &w, &h), 320 * 240 * 3 / 2);
    EXPECT_EQ(Decode(units[3], &w, &h), 320 * 240 * 3 / 2);
}

}  // namespace

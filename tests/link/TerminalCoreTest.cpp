// Key-frame test, picture size from a sequence parameter set, damaged rule.
#include <gtest/gtest.h>

#include <vector>

#include "KvTerminalCore.h"

namespace {

// Writes the bit fields of a sequence parameter set.
class BitWriter {
public:
    void Bits(uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k) Bit((v >> k) & 1);
    }
    void Bit(uint32_t b) {
        if (m_bit == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bit);
        m_bit = (m_bit + 1) % 8;
    }
    void Ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(static_cast<uint32_t>(x), len + 1);
    }
    void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
    std::vector<uint8_t> Done() {
        Bit(1);  // stop bit
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    int m_bit = 0;
};

struct SpsSpec {
    int profile;
    int pocType;
    uint32_t w1, h1;
    uint32_t chroma = 1;
};

// A frame: 4-byte start code and a sequence parameter set.
std::vector<uint8_t> SpsFrame(const SpsSpec& s, bool shortStartCode = false) {
    BitWriter w;
    w.Bits(0x67, 8);
    w.Bits(static_cast<uint32_t>(s.profile), 8);
    w.Bits(0, 8);   // constraint flags
    w.Bits(31, 8);  // level
    w.Ue(0);        // sps id
    if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 144) {
        w.Ue(s.chroma);
        if (s.chroma == 3) w.Bit(0);
        w.Ue(0);
        w.Ue(0);
        w.Bit(0);
        w.Bit(0);  // no scaling matrix
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(static_cast<uint32_t>(s.pocType));
    if (s.pocType == 0) {
        w.Ue(2);
    } else if (s.pocType == 1) {
        w.Bit(0);
        w.Se(-3);
        w.Se(4);
        w.Ue(3);
        w.Se(1);
        w.Se(-1);
        w.Se(2);
    }
    w.Ue(1);  // max_num_ref_frames
    w.Bit(0);
    w.Ue(s.w1);
    w.Ue(s.h1);
    w.Bit(1);  // frame_mbs_only_flag and what follows do not matter
    std::vector<uint8_t> nal = w.Done();
    std::vector<uint8_t> frame = shortStartCode ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{0, 0, 0, 1};
    frame.insert(frame.end(), nal.begin(), nal.end());
    return frame;
}

TEST(SpsSizeTest, SizesOfCommonStreams) {
    struct Case {
        SpsSpec sps;
        bool shortStart;
        int width, height;
    };
    const Case cases[] = {
        {{66, 0, 79, 44}, false, 1280, 720},
        {{100, 0, 119, 67}, false, 1920, 1088},  // 1080 lines are coded as 68 macroblock rows
        {{100, 2, 79, 44}, true, 1280, 720},
        {{77, 1, 39, 29}, false, 640, 480},
        {{244, 0, 79, 44}, false, 1280, 720},
        {{144, 0, 21, 17, 3}, false, 352, 288},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        EXPECT_TRUE(KvTerm_IsKeyFrame(SpsFrame(c.sps, c.shortStart), &size));
        EXPECT_EQ(c.width, size.width) << c.sps.profile;
        EXPECT_EQ(c.height, size.height) << c.sps.profile;
    }
}

TEST(SpsSizeTest, KnownSizeIsNotParsedAgain) {
    KvPictureSize size{1280, 720};
    EXPECT_TRUE(KvTerm_IsKeyFrame(SpsFrame({66, 0, 119, 67}), &size));
    EXPECT_EQ(1280, size.width);
    EXPECT_EQ(720, size.height);
}

TEST(SpsSizeTest, TruncatedOrMalformedSetsLearnNothing) {
    std::vector<uint8_t> full = SpsFrame({100, 1, 119, 67});
    for (size_t len = 6; len < full.size() - 1; ++len) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
        KvPictureSize size;
        EXPECT_TRUE(KvTerm_IsKeyFrame(cut, &size));  // still a key frame by its type
        // A cut set either yields nothing or the true size.
        if (size.Known()) {
            EXPECT_EQ(1920, size.width);
            EXPECT_EQ(1088, size.height);
        }
    }
    // Thirty-three zero bits in a row cannot be an Exp-Golomb code.
    std::vector<uint8_t> zeros = {0, 0, 0, 1, 0x67, 66, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    KvPictureSize size;
    EXPECT_TRUE(KvTerm_IsKeyFrame(zeros, &size));
    EXPECT_FALSE(size.Known());
}

TEST(KeyFrameTest, FirstNalUnitDecides) {
    struct Case {
        std::vector<uint8_t> frame;
        bool key;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88, 0x80}, true},  // IDR slice
        {{0, 0, 1, 0x65, 0x88, 0x80}, true},
        {{0, 0, 0, 1, 0x68, 0xce, 0x3c}, true},  // picture parameter set
        {{0, 0, 0, 1, 0x41, 0x9a, 0x00}, false}, // non-IDR slice
        {{0, 0, 0, 1, 0x06, 0x05, 0x00}, false}, // SEI
        {{0, 0, 0, 1, 0x65}, false},             // five bytes are too short
        {{0, 0, 2, 1, 0x65, 0x88}, false},       // no start code
        {{1, 0, 0, 1, 0x65, 0x88}, false},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        EXPECT_EQ(c.key, KvTerm_IsKeyFrame(c.frame, &size));
        EXPECT_FALSE(size.Known());
    }
}

TEST(DamagedTest, Rules) {
    struct Case {
        bool intact, gap, key, damaged;
    };
    const Case cases[] = {
        {true, false, false, false}, {true, false, true, false}, {true, true, false, true},
        {true, true, true, false},   {false, false, true, true}, {false, true, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.damaged, KvTerm_IsDamaged(c.intact, c.gap, c.key));
}

}  // namespace

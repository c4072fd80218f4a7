// Key-frame test, picture size from a sequence parameter set, damaged rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "KvTerminalCore.h"

namespace {

// Writes the bit fields of a sequence parameter set.
class BitWriter {
public:
    // Writes the n low bits of v, most significant first.
    void Bits(uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k) Bit((v >> k) & 1);
    }
    // A new zero byte is started whenever m_bit wraps to 0. Bits fill from 0x80 downward.
    void Bit(uint32_t b) {
        if (m_bit == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> m_bit);
        m_bit = (m_bit + 1) % 8;
    }
    // Unsigned Exp-Golomb: len zeros, then v+1 in len+1 bits. Example: v=3 gives x=4 and len=2,
    // written as 00100. Using 64 bits keeps v+1 from overflowing at the top of the range.
    void Ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(static_cast<uint32_t>(x), len + 1);
    }
    // Signed mapping: positive v becomes 2v-1, others become -2v, so 5 is written as 9 and -4 as
    // 8.
    void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
    std::vector<uint8_t> Done() {
        // Bits after the stop bit stay zero as padding.
        Bit(1);  // stop bit
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    int m_bit = 0;
};

// Fields are set by position in the test tables, so their order matters. w1 and h1 are written as
// raw size fields: macroblocks minus one, in map units when frameMbsOnly is false.
struct SpsSpec {
    int profile;
    int pocType;
    uint32_t w1, h1;
    uint32_t chroma = 1;
    bool frameMbsOnly = true;
    uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool separatePlanes = false;
    bool scalingLists = false;
    uint32_t spsId = 0;
    uint32_t refFrames = 1;
};

// The profiles whose sets carry chroma format, bit depth and scaling-list fields.
bool HasChromaFields(int profile) {
    for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144})
        if (p == profile) return true;
    return false;
}

// The payload of a sequence parameter set, before emulation prevention.
std::vector<uint8_t> SpsRbsp(const SpsSpec& s) {
    BitWriter w;
    // NAL header byte: 0x67 & 0x1F is 7, a sequence parameter set.
    w.Bits(0x67, 8);
    w.Bits(static_cast<uint32_t>(s.profile), 8);
    w.Bits(0, 8);   // constraint flags
    w.Bits(31, 8);  // level
    w.Ue(s.spsId);
    if (HasChromaFields(s.profile)) {
        w.Ue(s.chroma);
        if (s.chroma == 3) w.Bit(s.separatePlanes ? 1 : 0);
        // Luma and chroma bit depth minus 8, both 2.
        w.Ue(2);  // bit depths
        w.Ue(2);
        // qpprime_y_zero_transform_bypass_flag.
        w.Bit(0);
        w.Bit(s.scalingLists ? 1 : 0);
        if (s.scalingLists) {
            // Twelve lists only for 4:4:4, eight otherwise.
            const int lists = s.chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // Lists 1, 4, 7 and 10 are absent, so absent, explicit and default lists all
                // occur.
                const bool present = i % 3 != 1;
                w.Bit(present ? 1 : 0);
                if (!present) continue;
                // The first six lists are 4x4 with 16 entries; the rest are 8x8 with 64.
                const int count = i < 6 ? 16 : 64;
                if (i == 2) {
                    w.Se(-8);  // next scale 0 at once: the rest of the list is the default
                    continue;
                }
                // Deltas alternate -4 and 5, so the parser must read every signed code.
                for (int j = 0; j < count; ++j) w.Se(j % 2 ? 5 : -4);
            }
        }
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(static_cast<uint32_t>(s.pocType));
    if (s.pocType == 0) {
        // log2_max_pic_order_cnt_lsb_minus4.
        w.Ue(2);
    } else if (s.pocType == 1) {
        // Type 1: the always-zero flag, two offsets, a cycle of three, then the three cycle
        // offsets.
        w.Bit(0);
        w.Se(-3);
        w.Se(4);
        w.Ue(3);
        w.Se(1);
        w.Se(-1);
        w.Se(2);
    }
    w.Ue(s.refFrames);  // max_num_ref_frames
    // gaps_in_frame_num_value_allowed_flag.
    w.Bit(0);
    w.Ue(s.w1);
    w.Ue(s.h1);
    w.Bit(s.frameMbsOnly ? 1 : 0);
    if (!s.frameMbsOnly) w.Bit(1);  // mb_adaptive_frame_field_flag
    w.Bit(1);                       // direct_8x8_inference_flag
    // The cropping flag is set only if some offset is nonzero. Offsets are written left, right,
    // top, bottom.
    const bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
    w.Bit(crop ? 1 : 0);
    if (crop)
        for (uint32_t c : s.crop) w.Ue(c);
    w.Bit(0);  // no VUI
    return w.Done();
}

// Inserts an emulation-prevention byte into every 00 00 0x (x <= 3).
std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
    // zeros counts the zero bytes just written. After two zeros, a byte of 3 or less gets a 3
    // before it: 00 00 01 becomes 00 00 03 01. The count restarts from the byte that follows.
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A frame: start code and a sequence parameter set.
std::vector<uint8_t> SpsFrame(const SpsSpec& s, bool shortStartCode = false) {
    const std::vector<uint8_t> nal = Escape(SpsRbsp(s));
    std::vector<uint8_t> frame = shortStartCode ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{0, 0, 0, 1};
    frame.insert(frame.end(), nal.begin(), nal.end());
    return frame;
}

bool Contains(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> pattern) {
    return std::search(b.begin(), b.end(), pattern.begin(), pattern.end()) != b.end();
}

TEST(SpsSizeTest, SizesOfCodedSets) {
    struct Case {
        const char* name;
        SpsSpec sps;
        bool shortStart;
        int width, height;
    };
    // Size is 16*(w1+1) by 16*(h1+1), doubled in height for fields, minus crop offsets times the
    // crop unit. 4:2:0 frames use unit 2 both ways: 656-2*7=642 and 368-2*3=362. For 4:4:4,
    // separate planes and monochrome, the unit is 1: 656-6=650. 4:2:2 crops 2 across and 1 down.
    // Fields1080i gives 34*16*2=1088, cropped 4*2 to 1080.
    const Case cases[] = {
        {"baseline720", {66, 0, 79, 44}, false, 1280, 720},
        {"high1088Uncropped", {100, 0, 119, 67}, false, 1920, 1088},
        {"high1080Cropped", {100, 0, 119, 67, 1, true, {0, 0, 0, 4}}, false, 1920, 1080},
        {"shortStartPoc2", {100, 2, 79, 44}, true, 1280, 720},
        {"mainPoc1", {77, 1, 39, 29}, false, 640, 480},
        {"odd642x362", {100, 0, 40, 22, 1, true, {0, 7, 0, 3}}, false, 642, 362},
        {"portrait1080x2340", {100, 0, 67, 146, 1, true, {0, 4, 0, 6}}, false, 1080, 2340},
        {"high444CropInLuma", {244, 0, 40, 22, 3, true, {0, 14, 0, 6}}, false, 642, 362},
        {"high444SeparatePlanes", {244, 0, 40, 22, 3, true, {1, 5, 2, 4}, true}, false, 650, 362},
        {"high422", {122, 0, 40, 22, 2, true, {0, 7, 0, 6}}, false, 642, 362},
        {"monochrome", {100, 0, 40, 22, 0, true, {1, 5, 0, 6}}, false, 650, 362},
        {"fields1080i", {100, 0, 119, 33, 1, false, {0, 0, 0, 2}}, false, 1920, 1080},
        {"scalingLists420", {100, 0, 79, 44, 1, true, {}, false, true}, false, 1280, 720},
        {"scalingLists444", {244, 1, 79, 44, 3, true, {0, 0, 0, 0}, false, true}, false, 1280, 720},
        {"oldHigh444", {144, 0, 21, 17, 3}, false, 352, 288},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        // A frame holding only a sequence parameter set counts as a key frame, and it fills in the
        // size.
        EXPECT_TRUE(KvTerm_IsKeyFrame(SpsFrame(c.sps, c.shortStart), &size)) << c.name;
        EXPECT_EQ(c.width, size.width) << c.name;
        EXPECT_EQ(c.height, size.height) << c.name;
    }
}

// Zero bytes in the payload come with emulation-prevention bytes that are
// not part of the fields: a set with a long run of zero bits in front of its
// size still gives its true size.
TEST(SpsSizeTest, EmulationPreventionBytesAreSkipped) {
    SpsSpec s{100, 0, 79, 44, 1, true, {0, 0, 0, 0}};
    // Ue of 2^29-1 writes 29 zeros, a 1, then 29 zeros. This gives runs of zero bytes that Escape
    // must interrupt with 03 bytes, which the parser must skip.
    s.refFrames = (1u << 29) - 1;  // 29 zero bits in a row
    const std::vector<uint8_t> escaped = Escape(SpsRbsp(s));
    ASSERT_TRUE(Contains(escaped, {0, 0, 3})) << "the case must carry an emulation-prevention byte";
    KvPictureSize size;
    ASSERT_TRUE(KvTerm_ParseSpsSize(escaped, &size));
    EXPECT_EQ(1280, size.width);
    EXPECT_EQ(720, size.height);
}

TEST(SpsSizeTest, KnownSizeIsNotParsedAgain) {
    KvPictureSize size{1280, 720};
    // The set describes 1920x1088, but the size already known stays 1280x720.
    EXPECT_TRUE(KvTerm_IsKeyFrame(SpsFrame({66, 0, 119, 67}), &size));
    EXPECT_EQ(1280, size.width);
    EXPECT_EQ(720, size.height);
}

TEST(SpsSizeTest, TruncatedOrMalformedSetsLearnNothing) {
    // Poc type 1 with scaling lists, cropped from 1088 to 1080.
    const std::vector<uint8_t> full = SpsFrame({100, 1, 119, 67, 1, true, {0, 0, 0, 4}, false, true});
    // Every cut before the cropping fields end fails; a key frame all the same.
    for (size_t len = 6; len < full.size(); ++len) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
        KvPictureSize size;
        EXPECT_TRUE(KvTerm_IsKeyFrame(cut, &size));
        if (size.Known()) {
            EXPECT_EQ(1920, size.width) << len;
            EXPECT_EQ(1080, size.height) << len;
        }
        // The bare set, cut, never reads past its end (the sanitizer build
        // sees a read past the copy).
        std::vector<uint8_t> nal(full.begin() + 4, full.begin() + static_cast<long>(len));
        KvPictureSize bare;
        KvTerm_ParseSpsSize(nal, &bare);
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> nal;
    };
    auto spsWith = [](SpsSpec s) { return Escape(SpsRbsp(s)); };
    // The bad cases are a parameter set whose type is 8, chroma format 4, poc type 3, and a top
    // crop of 360*2=720 rows that removes the whole 45*16-row picture. Every one must fail and
    // leave the size unknown.
    const Case bad[] = {
        // Thirty-three zero bits in a row cannot be an Exp-Golomb code.
        {"expGolombOverflow", {0x67, 66, 0, 31, 0, 0, 0, 0, 0x80, 0x80}},
        {"notAnSps", {0x68, 66, 0, 31, 0xff, 0xff}},
        {"chromaFormat4", spsWith({100, 0, 79, 44, 4})},
        {"pocType3", spsWith({66, 3, 79, 44})},
        {"cropsEverything", spsWith({66, 0, 79, 44, 1, true, {0, 0, 45 * 8, 0}})},
        {"tooWide", spsWith({66, 0, 4096, 44})},
        {"empty", {}},
    };
    for (const auto& c : bad) {
        KvPictureSize size;
        EXPECT_FALSE(KvTerm_ParseSpsSize(c.nal, &size)) << c.name;
        EXPECT_FALSE(size.Known()) << c.name;
    }
}

TEST(KeyFrameTest, SingleNalUnits) {
    struct Case {
        std::vector<uint8_t> frame;
        bool key;
    };
    // The expectations treat an IDR slice (type 5) and parameter sets alone as key. A non-IDR
    // slice (type 1) or an SEI alone is not.
    const Case cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88, 0x80}, true},  // IDR slice
        {{0, 0, 1, 0x65, 0x88, 0x80}, true},
        {{0, 0, 0, 1, 0x68, 0xce, 0x3c}, true},  // parameter sets only
        {{0, 0, 0, 1, 0x41, 0x9a, 0x00}, false}, // non-IDR slice
        {{0, 0, 0, 1, 0x06, 0x05, 0x00}, false}, // SEI alone
        {{0, 0, 0, 1, 0x65}, false},             // five bytes are too short
        {{0, 0, 2, 1, 0x65, 0x88}, false},       // no start code
        {{1, 0, 0, 1, 0x65, 0x88}, false},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        EXPECT_EQ(c.key, KvTerm_IsKeyFrame(c.frame, &size));
        // None of these frames holds a sequence parameter set, so the size stays unknown.
        EXPECT_FALSE(size.Known());
    }
}

// Frames of several NAL units: what comes before the first non-IDR slice
// decides.
TEST(KeyFrameTest, UnitsBeforeTheFirstSlice) {
    using B = std::vector<uint8_t>;
    const B sps = SpsFrame({66, 0, 79, 44});  // 1280 x 720, 4-byte start code
    const B sps3 = SpsFrame({66, 0, 79, 44}, /*shortStartCode=*/true);
    const B aud = {0, 0, 0, 1, 0x09, 0xf0};
    const B sei = {0, 0, 0, 1, 0x06, 0x05, 0x10, 0xdc, 0x45, 0xe9, 0xbd, 0x80};
    const B pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    const B idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    const B idr3 = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    const B slice = {0, 0, 0, 1, 0x41, 0x9a, 0x21, 0x6c};
    // Type 2, a data partition, is as decisive as a non-IDR slice.
    const B partitionA = {0, 0, 1, 0x22, 0x9a, 0x21, 0x6c};
    auto cat = [](std::initializer_list<B> parts) {
        B out;
        for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        B frame;
        bool key;
        bool learnsSize;
    };
    // A frame is key only if an IDR or parameter set comes before the first non-IDR slice or
    // partition. Sets after that slice neither make it key nor teach the size, and delimiters and
    // SEI change nothing.
    const Case cases[] = {
        {"audSpsPpsIdr", cat({aud, sps, pps, idr}), true, true},
        {"seiSpsPpsIdr", cat({sei, sps3, pps, idr3}), true, true},
        {"seiIdr", cat({sei, idr}), true, false},
        {"audSeiIdr", cat({aud, sei, sei, idr3}), true, false},
        {"seiSlice", cat({sei, slice}), false, false},
        {"audPpsSlice", cat({aud, pps, slice}), false, false},
        {"idrAfterSlice", cat({slice, idr}), false, false},
        {"spsAfterSlice", cat({aud, slice, sps, pps, idr}), false, false},
        {"spsThenSlice", cat({sps, pps, slice}), true, true},
        {"partitionFirst", cat({sei, partitionA, idr}), false, false},
        {"audOnly", cat({aud, aud}), false, false},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        EXPECT_EQ(c.key, KvTerm_IsKeyFrame(c.frame, &size)) << c.name;
        EXPECT_EQ(c.learnsSize, size.Known()) << c.name;
        if (c.learnsSize) {
            EXPECT_EQ(1280, size.width) << c.name;
            EXPECT_EQ(720, size.height) << c.name;
        }
    }
}

// Frames cut anywhere, and start codes that are odd or run off the end: the
// test answers without reading past the frame (checked by the sanitizer
// build, which sees every copy as its own allocation).
TEST(KeyFrameTest, TruncatedAndOddStartCodes) {
    // A delimiter, an SEI behind a 3-byte start code, a set behind five zero bytes, then an IDR.
    // Every prefix, empty included, is tested and the answer ignored.
    const std::vector<uint8_t> full = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x06, 0x05, 0x01, 0xff, 0x80,
                                       0, 0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0xe9, 0x02, 0x80, 0x2d, 0xc8,
                                       0, 0, 1, 0x65, 0x88, 0x84};
    for (size_t len = 0; len <= full.size(); ++len) {
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
        KvPictureSize size;
        KvTerm_IsKeyFrame(cut, &size);
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool key;
    };
    // A start code with nothing after it gives no NAL unit. Extra zeros still lead to the IDR, and
    // 00 00 01 inside an SEI is taken as a new start code.
    const Case cases[] = {
        {"endsInStartCode", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1}, false},
        {"endsInHalfStartCode", {0, 0, 0, 1, 0x09, 0xf0, 0, 0}, false},
        {"zerosOnly", {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"manyZerosBeforeIdr", {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 0, 0, 1, 0x65, 0x88}, true},
        {"startCodeInsideSei", {0, 0, 0, 1, 0x06, 0, 0, 1, 0x65, 0x88}, true},
    };
    for (const auto& c : cases) {
        KvPictureSize size;
        EXPECT_EQ(c.key, KvTerm_IsKeyFrame(c.frame, &size)) << c.name;
    }
}

TEST(DamagedTest, Rules) {
    struct Case {
        bool intact, gap, key, damaged;
    };
    // All six rows fit one rule: damaged when not intact, or when a gap comes before a frame that
    // is not key.
    const Case cases[] = {
        {true, false, false, false}, {true, false, true, false}, {true, true, false, true},
        {true, true, true, false},   {false, false, true, true}, {false, true, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.damaged, KvTerm_IsDamaged(c.intact, c.gap, c.key));
}

}  // namespace

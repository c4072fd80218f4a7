/*
 * Tests the QR encoder and its two renderers: Qr_Encode's capacity and version checks, the module
 * layout of an encoded symbol, Qr_SymbolToBmp's headers and pixels, and Qr_SymbolToText's
 * half-block output. The BMP and text outputs are also written to a temporary file and read back
 * with zbar. That round trip shows the picture is readable as well as well-formed. When zbarimg or
 * convert is missing, the tests skip only that last step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "KvQrCode.h"
#include "TempDir.h"
#include "ZbarRead.h"

namespace kv {
namespace {

// A view over the string's own bytes; it is valid only while `s` lives and is unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a little-endian value. The top byte is widened to uint32_t before shifting, because
// shifting a promoted int left by 24 could overflow into the sign bit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// One capacity case: encoding `bytes` bytes at this version and level must succeed exactly when
// `fits`.
struct FitCase {
    int version;
    QrLevel level;
    size_t bytes;
    bool fits;
};

class QrFitTest : public ::testing::TestWithParam<FitCase> {};

// Byte capacities in 8-bit mode: version 10 level Q holds 151, version 1
// level L 17.
TEST_P(QrFitTest, RefusesDataLargerThanTheVersion) {
    const FitCase& c = GetParam();
    const std::string data(c.bytes, 'x');
    QrSymbol symbol;
    std::string error;
    const bool ok = Qr_Encode(Bytes(data), {c.version, c.level}, &symbol, &error);
    EXPECT_EQ(ok, c.fits) << error;
    if (ok) {
        EXPECT_EQ(symbol.version, c.version);
        // Width grows by 4 modules per version, e.g. version 10 gives 17 + 40 = 57.
        EXPECT_EQ(symbol.width, 17 + 4 * c.version);
        EXPECT_EQ(symbol.dark.size(), static_cast<size_t>(symbol.width * symbol.width));
    } else {
        EXPECT_FALSE(error.empty());
    }
}

// The cases bracket the limits: 151 bytes fit version 10 Q but 152 do not, while level L takes
// 152. Zero bytes and versions 0 and 41 are refused.
INSTANTIATE_TEST_SUITE_P(Capacity, QrFitTest,
                         ::testing::Values(FitCase{10, QrLevel::kQ, 1, true}, FitCase{10, QrLevel::kQ, 151, true},
                                           FitCase{10, QrLevel::kQ, 152, false},
                                           FitCase{10, QrLevel::kL, 152, true}, FitCase{1, QrLevel::kL, 17, true},
                                           FitCase{1, QrLevel::kL, 18, false}, FitCase{10, QrLevel::kQ, 0, false},
                                           FitCase{0, QrLevel::kQ, 5, false}, FitCase{41, QrLevel::kQ, 5, false}));

// Encodes with default options; the finder test shows the default gives a 57-module symbol.
QrSymbol Encode(const std::string& text) {
    QrSymbol symbol;
    std::string error;
    // EXPECT rather than ASSERT, since a helper that returns a value cannot use ASSERT; on failure
    // the caller gets a default symbol.
    EXPECT_TRUE(Qr_Encode(Bytes(text), {}, &symbol, &error)) << error;
    return symbol;
}

// The finder pattern's corner module is dark, the module next to the
// pattern's outer ring light; checks that modules are not inverted.
TEST(QrSymbolTest, FinderPatternCornersAreDark) {
    const QrSymbol s = Encode("finder");
    // 57 = 17 + 4 * 10, so the default options choose version 10.
    ASSERT_EQ(s.width, 57);
    EXPECT_TRUE(s.IsDark(0, 0));
    EXPECT_TRUE(s.IsDark(s.width - 1, 0));
    EXPECT_TRUE(s.IsDark(0, s.width - 1));
    EXPECT_FALSE(s.IsDark(7, 0));  // separator
    EXPECT_FALSE(s.IsDark(1, 1));  // ring inside the frame
    EXPECT_TRUE(s.IsDark(3, 3));   // centre
}

// One rendering of the same symbol: pixel depth, quiet-zone width in modules and pixels per
// module.
struct BmpCase {
    const char* name;
    QrBmpDepth depth;
    int quietZone;
    int magnification;
};

class QrBmpTest : public ::testing::TestWithParam<BmpCase> {};

TEST_P(QrBmpTest, WholeFileThatDecodesBack) {
    const BmpCase& c = GetParam();
    const std::string text = "http://192.168.1.5:49152/Remote?url=test&token=0123456789abcdef";
    const QrSymbol symbol = Encode(text);
    std::vector<uint8_t> bmp;
    std::string error;
    ASSERT_TRUE(Qr_SymbolToBmp(symbol, {c.quietZone, c.magnification, c.depth}, &bmp, &error)) << error;

    // Pixel side length, e.g. quiet zone 5 and magnification 5 give (57 + 10) * 5 = 335.
    const int side = (57 + 2 * c.quietZone) * c.magnification;
    const bool mono = c.depth == QrBmpDepth::k1Bit;
    // Rows are padded to 4 bytes: 335 mono pixels need 42 bytes, rounded to (335 + 31) / 32 * 4 =
    // 44; 335 colour pixels need 1005 bytes, rounded to 1008.
    const uint32_t rowBytes = mono ? (side + 31) / 32 * 4 : (side * 3 + 3) / 4 * 4;
    // 14-byte file header plus 40-byte info header; the mono file adds a two-entry palette of 4
    // bytes each, giving 62.
    const uint32_t offset = mono ? 62 : 54;
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // Offset 2 holds the file size, 10 the pixel offset, 14 the info header size, 18 and 22 width
    // and height, and 28 the bits per pixel.
    EXPECT_EQ(Le32(bmp, 2), bmp.size());
    EXPECT_EQ(Le32(bmp, 10), offset);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(static_cast<int>(Le32(bmp, 18)), side);
    EXPECT_EQ(static_cast<int>(Le32(bmp, 22)), side);
    EXPECT_EQ(Le16(bmp, 28), mono ? 1 : 24);
    // The file ends right after the last pixel row, with no extra data.
    EXPECT_EQ(bmp.size(), offset + rowBytes * side);

    // Top-left pixel is quiet zone (white); the first pixel of the symbol is
    // the finder corner (black). Rows are stored bottom-up.
    auto pixelIsDark = [&](int x, int y) {
        // Positive height means the last stored row is the top, so y is flipped.
        const size_t row = offset + static_cast<size_t>(side - 1 - y) * rowBytes;
        // The leftmost pixel is the highest bit of its byte.
        if (mono) return ((bmp[row + x / 8] >> (7 - x % 8)) & 1) == 0;  // palette 0 is black
        // A 24-bit pixel counts as dark only when all three channel bytes are zero.
        return bmp[row + 3 * x] == 0 && bmp[row + 3 * x + 1] == 0 && bmp[row + 3 * x + 2] == 0;
    };
    const int q = c.quietZone * c.magnification;
    // With no quiet zone, pixel (0, 0) would already be the dark finder corner.
    if (q > 0) {
        EXPECT_FALSE(pixelIsDark(0, 0));
    }
    EXPECT_TRUE(pixelIsDark(q, q));
    // The far corner of the first module's magnified block must also be dark, so every pixel of a
    // module is filled.
    EXPECT_TRUE(pixelIsDark(q + c.magnification - 1, q + c.magnification - 1));

    if (!test::ZbarAvailable()) GTEST_SKIP() << "zbarimg or convert missing";
    TempDir dir;
    const std::string path = dir.File("code.bmp");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                                static_cast<std::streamsize>(bmp.size()));
    EXPECT_EQ(test::ZbarRead(path), text);
}

// Magnifications 3 and 2 give rows that need padding: 195 colour pixels make 585 bytes, padded to
// 588; 130 mono pixels make 17 bytes, padded to 20.
INSTANTIATE_TEST_SUITE_P(Bitmaps, QrBmpTest,
                         ::testing::Values(BmpCase{"Colour5x5", QrBmpDepth::k24Bit, 5, 5},
                                           BmpCase{"Colour4x3", QrBmpDepth::k24Bit, 4, 3},
                                           BmpCase{"Mono5x5", QrBmpDepth::k1Bit, 5, 5},
                                           BmpCase{"Mono4x2", QrBmpDepth::k1Bit, 4, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A negative quiet zone, magnification 0 or 65, and a default-constructed symbol must all be
// refused.
TEST(QrBmpOptionsTest, OutOfRangeOptionsAndEmptySymbolsAreRefused) {
    const QrSymbol symbol = Encode("x");
    std::vector<uint8_t> bmp;
    std::string error;
    EXPECT_FALSE(Qr_SymbolToBmp(symbol, {-1, 5, QrBmpDepth::k24Bit}, &bmp, &error));
    EXPECT_FALSE(Qr_SymbolToBmp(symbol, {5, 0, QrBmpDepth::k24Bit}, &bmp, &error));
    EXPECT_FALSE(Qr_SymbolToBmp(symbol, {5, 65, QrBmpDepth::k24Bit}, &bmp, &error));
    EXPECT_FALSE(Qr_SymbolToBmp(QrSymbol{}, {5, 5, QrBmpDepth::k24Bit}, &bmp, &error));
}

// Turns terminal text back into a picture: each character is one module
// wide and two high; a block part is drawn in `inkIsWhite` colour.
std::string TextToPbm(const std::string& text, bool inkIsWhite, int* columns, int* lines) {
    // One entry per character; bit 1 is the top half module, bit 2 the bottom.
    std::vector<std::vector<int>> cells;  // 0 none, 1 top, 2 bottom, 3 both
    std::vector<int> line;
    // The index advances by each character's UTF-8 length: one byte for space and newline, three
    // for each block character.
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            cells.push_back(line);
            line.clear();
            ++i;
        } else if (text[i] == ' ') {
            line.push_back(0);
            ++i;
        } else if (text.compare(i, 3, "\u2588") == 0) {
            line.push_back(3);
            i += 3;
        } else if (text.compare(i, 3, "\u2580") == 0) {
            line.push_back(1);
            i += 3;
        } else if (text.compare(i, 3, "\u2584") == 0) {
            line.push_back(2);
            i += 3;
        } else {
            // Any other byte ends the parse, and the empty result then fails the decode check.
            ADD_FAILURE() << "unexpected byte at " << i;
            return {};
        }
    }
    // The text must end with a newline, or its last line would be dropped.
    EXPECT_TRUE(line.empty()) << "last line without its end";
    *lines = static_cast<int>(cells.size());
    *columns = cells.empty() ? 0 : static_cast<int>(cells[0].size());
    // Scale each module to 4 x 4 pixels so that zbar has room.
    constexpr int k = 4;
    // Plain PBM header: width is columns * 4 pixels, height lines * 2 * 4, since each line holds
    // two module rows.
    std::string pbm = "P1\n" + std::to_string(*columns * k) + " " + std::to_string(*lines * 2 * k) + "\n";
    for (const auto& l : cells) {
        EXPECT_EQ(static_cast<int>(l.size()), *columns);
        // Each text line becomes two halves, each of k pixel rows, and each cell k pixels wide.
        for (int half = 0; half < 2; ++half)
            for (int r = 0; r < k; ++r) {
                for (int cell : l)
                    for (int x = 0; x < k; ++x) {
                        // Half 0 reads the top bit, half 1 the bottom bit.
                        const bool ink = (cell & (half == 0 ? 1 : 2)) != 0;
                        const bool black = inkIsWhite ? !ink : ink;  // PBM: 1 is black
                        pbm += black ? "1 " : "0 ";
                    }
                pbm += "\n";
            }
    }
    return pbm;
}

class QrTextTest : public ::testing::TestWithParam<bool> {};

TEST_P(QrTextTest, HalfBlocksDecodeBackAsDarkOnLight) {
    const bool lightTerminal = GetParam();
    const std::string data = "http://10.0.0.1:49152/Remote?token=abc";
    const QrSymbol symbol = Encode(data);
    // Quiet zone of 4 modules on each side.
    const std::string text = Qr_SymbolToText(symbol, 4, lightTerminal);
    int columns = 0;
    int lines = 0;
    // On a dark terminal the blocks are the light modules; on a light one the dark.
    const std::string pbm = TextToPbm(text, /*inkIsWhite=*/!lightTerminal, &columns, &lines);
    // 57 modules plus 4 quiet modules on each side give 65 columns.
    EXPECT_EQ(columns, 57 + 8);
    // Two module rows per line, so 65 rows round up to 33 lines.
    EXPECT_EQ(lines, (57 + 8 + 1) / 2);

    if (!test::ZbarAvailable()) GTEST_SKIP() << "zbarimg or convert missing";
    TempDir dir;
    const std::string path = dir.File("text.pbm");
    std::ofstream(path) << pbm;
    EXPECT_EQ(test::ZbarRead(path), data);
}

INSTANTIATE_TEST_SUITE_P(Terminals, QrTextTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LightTerminal" : "DarkTerminal"; });

}  // namespace
}  // namespace kv

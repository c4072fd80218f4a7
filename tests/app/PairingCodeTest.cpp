/*
 * Tests the pairing helpers: percent-encoding, the pairing URL and its 255-character limit, and
 * the QR code written as a BMP file or as terminal text. The device name and the app id's format
 * are tested too. The QR tests check the BMP header's size and dimensions directly. When zbarimg
 * and convert are installed, they also decode the image back to the URL. Log output is checked
 * through LogCapture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "AppIdentity.h"
#include "LogCapture.h"
#include "PairingCode.h"
#include "TempDir.h"
#include "ZbarRead.h"

namespace {

struct EncodeCase {
    const char* text;
    const char* encoded;
};

class PercentEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncodeTest, Utf8BytesAndReservedCharactersAreEscaped) {
    EXPECT_EQ(PercentEncode(GetParam().text), GetParam().encoded);
}

// Only ASCII letters, digits and -._~ pass through. Every other byte, each byte of a multi-byte
// UTF-8 character included, becomes % and two uppercase hex digits.
INSTANTIATE_TEST_SUITE_P(Texts, PercentEncodeTest,
                         ::testing::Values(EncodeCase{"Brisval投屏-007", "Brisval%E6%8A%95%E5%B1%8F-007"},
                                           EncodeCase{"a b&c=d?e/f#g%", "a%20b%26c%3Dd%3Fe%2Ff%23g%25"},
                                           EncodeCase{"AZaz09-._~", "AZaz09-._~"}, EncodeCase{"", ""},
                                           EncodeCase{"\x7f\x80\xff", "%7F%80%FF"}));

struct UrlCase {
    const char* name;
    KvPairingUrlParts parts;
    const char* url;  // nullptr: refused as too long
};

class PairingUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PairingUrlTest, BuildsTheUrl) {
    const UrlCase& c = GetParam();
    // Starts non-empty so the test shows that a refused URL leaves the output empty rather than
    // stale.
    std::string url = "previous";
    EXPECT_EQ(BuildPairingUrl(c.parts, &url), c.url != nullptr);
    EXPECT_EQ(url, c.url ? c.url : "");
}

const std::string kLongHost(200, 'h');

// With an empty first field, the URL's host is the address with the second port, 49152. The url=
// parameter always takes the first port minus one.
INSTANTIATE_TEST_SUITE_P(
    Urls, PairingUrlTest,
    ::testing::Values(
        UrlCase{"OwnAddressAsHost",
                {"", "192.168.1.5", 49153, 49152, "0123456789abcdef", "Brisval投屏-007", "app"},
                "http://192.168.1.5:49152/Remote?url=http://192.168.1.5:49152&token=0123456789abcdef"
                "&name=Brisval%E6%8A%95%E5%B1%8F-007&appid=app"},
        UrlCase{"ConfiguredHost",
                {"pair.example.org", "10.0.0.2", 49153, 49152, "tok", "dev", "app"},
                "http://pair.example.org/Remote?url=http://10.0.0.2:49152&token=tok&name=dev&appid=app"},
        // The url= port is the media port minus 1 even when a later
        // candidate was chosen; the host keeps the renderer's own port.
        UrlCase{"LaterMediaPort",
                {"", "10.0.0.2", 49157, 49152, "tok", "dev", "app"},
                "http://10.0.0.2:49152/Remote?url=http://10.0.0.2:49156&token=tok&name=dev&appid=app"},
        UrlCase{"TooLong", {kLongHost, "10.0.0.2", 49153, 49152, "tok", "dev", "app"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PairingUrlLimitTest, Exactly255CharactersAreAccepted) {
    // Everything but the host adds up to a fixed length; size the host so
    // that the URL is 255, then 256 characters long.
    KvPairingUrlParts parts{"", "10.0.0.2", 49153, 49152, "tok", "dev", "app"};
    std::string url;
    parts.pairingHost = "h";
    ASSERT_TRUE(BuildPairingUrl(parts, &url));
    // With a one-character host everything else accounts for url.size() - 1 characters, which
    // fixes the host length that makes the URL exactly KV_PAIRING_URL_MAX long.
    const size_t fixed = url.size() - 1;
    const std::string host255(KV_PAIRING_URL_MAX - fixed, 'h');
    parts.pairingHost = host255;
    ASSERT_TRUE(BuildPairingUrl(parts, &url));
    EXPECT_EQ(url.size(), 255u);
    const std::string host256 = host255 + "h";
    parts.pairingHost = host256;
    EXPECT_FALSE(BuildPairingUrl(parts, &url));
}

// Reads a little-endian 32-bit field, the byte order of BMP headers.
uint32_t Le32(const std::string& b, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A version-n QR code has 17 + 4n modules, so version 10 gives (57 + 10) × 5 = 335 and version 14
// gives (73 + 10) × 5 = 415.
struct QrSizeCase {
    size_t length;
    uint32_t pixels;  // (modules + 2 * 5) * 5
};

class MakeQrCodeTest : public ::testing::TestWithParam<QrSizeCase> {};

// URLs up to version 10's 151 bytes are written as a 335 x 335 bitmap; longer
// ones (up to the URL's 255 characters) take the next versions. Each reads
// back as the same URL.
TEST_P(MakeQrCodeTest, WritesBitmapThatDecodesToTheUrl) {
    // The URL is padded with 'n' after a fixed head to reach the exact length under test.
    const std::string head = "http://10.0.0.2:49152/Remote?url=http://10.0.0.2:49152&token=0123456789abcdef&name=";
    std::string url = head + std::string(GetParam().length - head.size(), 'n');
    ASSERT_EQ(url.size(), GetParam().length);
    kv::TempDir dir;
    // An older image is replaced.
    std::ofstream(dir.File("qrcode.bmp")) << "stale";
    kv::LogCapture log;
    // makeQRcode returns 0 on success and must log nothing, and the stale file written just before
    // must be overwritten.
    ASSERT_EQ(makeQRcode(url.c_str(), dir.path()), 0);
    EXPECT_TRUE(log.Entries().empty());

    const std::string bmp = ReadFile(dir.File("qrcode.bmp"));
    // 54 bytes is the BMP file header plus its 40-byte info header. Offset 2 holds the file size,
    // 18 the width and 22 the height.
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le32(bmp, 2), bmp.size());
    EXPECT_EQ(Le32(bmp, 18), GetParam().pixels);
    EXPECT_EQ(Le32(bmp, 22), GetParam().pixels);

    // The header checks above run everywhere; only the decoding needs the external tools.
    if (!kv::test::ZbarAvailable()) GTEST_SKIP() << "zbarimg or convert missing";
    EXPECT_EQ(kv::test::ZbarRead(dir.File("qrcode.bmp")), url);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MakeQrCodeTest,
                         ::testing::Values(QrSizeCase{100, 335}, QrSizeCase{151, 335}, QrSizeCase{152, 355},
                                           QrSizeCase{178, 375}, QrSizeCase{255, 415}));

TEST(MakeQrCodeFailTest, UrlOf256CharactersIsRefused) {
    kv::TempDir dir;
    const std::string url(256, 'u');
    kv::LogCapture log;
    EXPECT_EQ(makeQRcode(url.c_str(), dir.path()), -1);
    EXPECT_EQ(log.Count("makeQRcode strlen(strData) is large than 255, error."), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("qrcode.bmp")));
}

TEST(MakeQrCodeFailTest, NoUrlIsRefused) {
    kv::TempDir dir;
    kv::LogCapture log;
    EXPECT_EQ(makeQRcode(nullptr, dir.path()), -1);
    EXPECT_EQ(log.Count("makeQRcode strData is NULL."), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("qrcode.bmp")));
}

// An empty string passes the NULL and length checks but fails when the QR data is finalized.
TEST(MakeQrCodeFailTest, EmptyUrlCannotBeEncoded) {
    kv::TempDir dir;
    kv::LogCapture log;
    EXPECT_EQ(makeQRcode("", dir.path()), -1);
    EXPECT_EQ(log.Count("makeQRcode finalize error."), 1);
}

// A file that cannot be written is not a failure of the code itself.
TEST(MakeQrCodeFailTest, UnwritableDirectoryStillSucceeds) {
    kv::TempDir dir;
    kv::LogCapture log;
    EXPECT_EQ(makeQRcode("http://10.0.0.2:49152/", dir.File("no/such/dir")), 0);
    EXPECT_EQ(log.Count("makeQRcode fopen_s error."), 1);
}

TEST(PairingTextTest, TerminalTextFollowsTheSameLimit) {
    std::string text;
    ASSERT_TRUE(MakePairingText("http://10.0.0.2:49152/", &text));
    // 57 modules plus a quiet zone of 4 on each side: 65 module rows in 33 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
    // A longer URL takes the next version: 61 modules, 69 rows, 35 lines.
    ASSERT_TRUE(MakePairingText(std::string(152, 'u').c_str(), &text));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
    // The terminal text refuses the same 256-character input that makeQRcode refuses.
    EXPECT_FALSE(MakePairingText(std::string(256, 'u').c_str(), &text));
}

struct NameCase {
    int n;
    const char* name;
};

class DeviceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameTest, BrandDashThreeDigits) { EXPECT_EQ(MakeDeviceName(GetParam().n), GetParam().name); }

// Numbers are zero-padded to three digits; anything outside 0 to 999 gives an empty name.
INSTANTIATE_TEST_SUITE_P(Numbers, DeviceNameTest,
                         ::testing::Values(NameCase{0, "Brisval投屏-000"}, NameCase{7, "Brisval投屏-007"},
                                           NameCase{42, "Brisval投屏-042"}, NameCase{999, "Brisval投屏-999"},
                                           NameCase{-1, ""}, NameCase{1000, ""}));

// The id must be 36 characters in the 8-4-4-4-12 hex-digit grouping, with dashes at offsets 8, 13,
// 18 and 23.
TEST(AppIdentityTest, AppIdIsAGuidText) {
    const std::string id = KV_PAIRING_APP_ID;
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << i;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i]))) << i;
    }
}

}  // namespace

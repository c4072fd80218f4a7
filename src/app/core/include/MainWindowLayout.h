#pragma once
// Where the main window draws its elements, as a pure function of the
// screen size, and the texts it draws.
//
// Every text is centred horizontally on `centreX` with its top at `top` and
// `height` pixels high (white, bold). All divisions are integer divisions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct KvTextPlacement {
    int height = 0;
    int centreX = 0;
    int top = 0;
};

struct KvSquarePlacement {
    int left = 0;
    int top = 0;
    int side = 0;
};

struct KvMainWindowLayout {
    KvTextPlacement letterCode;   // the letter code of the local address
    KvTextPlacement networkLine;  // network name and device name
    KvSquarePlacement qrCode;     // the pairing QR image, scaled to side x side
    KvTextPlacement version;      // "v1.0.1.4" near the bottom-right corner
};

// The layout on a screen of `width` x `height` pixels.
//
// The letter code is 150 / 1080 of the height, centred at 300 / 1920 of the
// width, its top 350 / 1080 of the height above the bottom (on a screen
// exactly 3840 wide: 200 high at x 1920, top at a third of the height). The
// network line is 35 / 1080 high at 600 / 1920, top 150 / 1080 above the
// bottom; the version 15 / 1080 high, 100 / 1920 left of the right edge, top
// 100 / 1080 above the bottom.
//
// The QR square is 300 / 1080 of the height on a side. Its top-left corner
// is the dialog's QR anchor at dialog units (59, 126), mapped to pixels with
// dialog base units of 10 x 26 pixels on a 1920 x 1080 screen, scaled with
// the screen (x = 59 * width / 768, y = 126 * 13 * height / 4320). That puts
// the square over the letter code's column (centred near 300 / 1920 on 16:9
// screens) and ends it just above the letter code's top, where the
// background picture leaves the left column free.
KvMainWindowLayout ComputeMainWindowLayout(int width, int height);

// A file version as text: "%d.%d.%d.%d" of its four parts when the least
// significant half is not zero, else "%d.%d" when the most significant half
// is not zero, else empty.
std::string FormatFileVersion(uint32_t versionMs, uint32_t versionLs);
// "v" followed by FormatFileVersion.
std::string MakeVersionText(uint32_t versionMs, uint32_t versionLs);

// Longest network line in bytes.
inline constexpr size_t KV_NETWORK_LINE_MAX = 127;

// "连接网络:%s    设备名称:%s" with the network and device names (UTF-8),
// cut to at most 127 bytes without splitting a character.
std::string MakeNetworkLine(std::string_view netName, std::string_view deviceName);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// UTF-8 character boundary (a cut never leaves half a character).
std::string_view TruncateUtf8(std::string_view text, size_t maxBytes);

/*
 * Computes the main window's positions by scaling a 1920 x 1080 reference, with a fixed letter
 * code placement for screens exactly 3840 wide. It also formats the version text from two packed
 * 32-bit version words and builds the network line, cut on a UTF-8 boundary.
 */
#include "MainWindowLayout.h"

#include <cstdio>

KvMainWindowLayout ComputeMainWindowLayout(int width, int height) {
    const int64_t W = width;
    const int64_t H = height;
    auto I = [](int64_t v) { return static_cast<int>(v); };
    KvMainWindowLayout l;
    if (width == 3840) {
        l.letterCode = {200, 1920, I(H / 3)};
    } else {
        // Example at 1920 x 1080: height 150, centre x 300, top 1080 - 350 = 730.
        l.letterCode = {I(H * 150 / 1080), I(W * 300 / 1920), I(H - H * 350 / 1080)};
    }
    l.networkLine = {I(H * 35 / 1080), I(W * 600 / 1920), I(H - H * 150 / 1080)};
    // Example at 1920 x 1080: x = 147, y = 1769040 / 4320 = 409, side 300, so the square ends at
    // 709, above the letter code's top at 730.
    l.qrCode = {I(59 * W / 768), I(126 * 13 * H / 4320), I(H * 300 / 1080)};
    l.version = {I(H * 15 / 1080), I(W - W * 100 / 1920), I(H - H * 100 / 1080)};
    return l;
}

std::string FormatFileVersion(uint32_t versionMs, uint32_t versionLs) {
    char text[64];
    if (versionLs != 0) {
        std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(versionMs >> 16),
                      static_cast<int>(versionMs & 0xffff), static_cast<int>(versionLs >> 16),
                      static_cast<int>(versionLs & 0xffff));
    } else if (versionMs != 0) {
        std::snprintf(text, sizeof(text), "%d.%d", static_cast<int>(versionMs >> 16),
                      static_cast<int>(versionMs & 0xffff));
    } else {
        text[0] = '\0';
    }
    return text;
}

std::string MakeVersionText(uint32_t versionMs, uint32_t versionLs) {
    std::string text = "v";
    text += FormatFileVersion(versionMs, versionLs);
    return text;
}

std::string_view TruncateUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string MakeNetworkLine(std::string_view netName, std::string_view deviceName) {
    std::string line = "连接网络:";
    line.append(netName);
    line += "    设备名称:";
    line.append(deviceName);
    return std::string(TruncateUtf8(line, KV_NETWORK_LINE_MAX));
}

/*
 * Builds the pairing URL and turns it into a QR code, either as a BMP file or as terminal text.
 * BuildPairingUrl assembles and length-checks the URL, percent-encoding only the device name. Both
 * outputs go through EncodeUrl, which repeats the 255-character limit and tries QR versions 10 up
 * to 14 until one holds the data. The callers then differ only in rendering: a 24-bit BMP with
 * quiet zone 5, or text with quiet zone 4.
 */
#include "PairingCode.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "KvLog.h"
#include "KvQrCode.h"

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Reserves the worst case, three output bytes per input byte. Example: a space becomes "%20"
    // and a UTF-8 byte 0xE4 becomes "%E4".
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool BuildPairingUrl(const KvPairingUrlParts& parts, std::string* url) {
    std::string host(parts.pairingHost);
    if (host.empty()) {
        host.assign(parts.localIp);
        host += ':';
        host += std::to_string(parts.rendererPort);
    }
    const std::string name = PercentEncode(parts.deviceName);
    std::string text = "http://" + host + "/Remote?url=http://";
    text.append(parts.localIp);
    text += ':';
    // Example: mediaPort 49153 puts port 49152 in the inner URL.
    text += std::to_string(static_cast<int>(parts.mediaPort) - 1);
    text += "&token=";
    // The token and appid are appended as given; only the name is percent-encoded.
    text.append(parts.token);
    text += "&name=";
    text += name;
    text += "&appid=";
    text.append(parts.appId);
    // The limit matches EncodeUrl's, so an accepted URL is not refused later for its length.
    if (text.size() > KV_PAIRING_URL_MAX) {
        url->clear();
        return false;
    }
    *url = std::move(text);
    return true;
}

namespace {

// Steps shared by the image and the text: the length checks and the encoding.
bool EncodeUrl(const char* strData, kv::QrSymbol* symbol) {
    if (!strData) {
        KVLOG_ERROR("makeQRcode strData is NULL.");
        return false;
    }
    const size_t len = std::strlen(strData);
    if (len > KV_PAIRING_URL_MAX) {
        KVLOG_ERROR("makeQRcode strlen(strData) is large than 255, error.");
        return false;
    }
    // Version 10 holds 151 bytes at level Q. A pairing URL that carries the
    // receiver's own address twice is often longer, so the symbol grows to
    // the smallest version that holds it (version 14 holds any URL of up to
    // 255 characters); the window scales the image to its square anyway.
    kv::QrEncodeOptions options;
    options.level = kv::QrLevel::kQ;
    std::string error;
    const auto* bytes = reinterpret_cast<const uint8_t*>(strData);
    // The first version that encodes wins; the encoder's error text from each failed attempt is
    // discarded.
    for (options.version = KV_QR_VERSION; options.version <= KV_QR_VERSION_MAX; ++options.version) {
        if (kv::Qr_Encode(std::span<const uint8_t>(bytes, len), options, symbol, &error)) return true;
    }
    KVLOG_ERROR("makeQRcode finalize error.");
    return false;
}

// Lets unique_ptr close the file on every return path.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

int makeQRcode(const char* strData, std::string_view directory) {
    kv::QrSymbol symbol;
    if (!EncodeUrl(strData, &symbol)) return -1;

    kv::QrBmpOptions bmp;
    bmp.quietZone = KV_QR_QUIET_ZONE;
    bmp.magnification = KV_QR_MAGNIFICATION;
    bmp.depth = kv::QrBmpDepth::k24Bit;
    std::vector<uint8_t> image;
    std::string error;
    if (!kv::Qr_SymbolToBmp(symbol, bmp, &image, &error)) {
        KVLOG_ERROR("makeQRcode error=%s.", error.c_str());
        return -1;
    }

    const std::filesystem::path path = std::filesystem::path(directory) / KV_QR_FILE_NAME;
    // The "e" mode flag is the glibc extension that opens with close-on-exec; "w" truncates an
    // earlier image.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
    if (!file) {
        KVLOG_ERROR("makeQRcode fopen_s error.");
        // A file that cannot be opened still returns 0, so the window simply shows no code.
        return 0;
    }
    std::fwrite(image.data(), 1, image.size(), file.get());
    return 0;
}

bool MakePairingText(const char* strData, std::string* text) {
    kv::QrSymbol symbol;
    if (!EncodeUrl(strData, &symbol)) return false;
    *text = kv::Qr_SymbolToText(symbol, /*quietZone=*/4);
    return true;
}

/*
 * Encodes bytes into a QR symbol with libqrencode at exactly the requested version and level, then
 * draws that symbol as a BMP file or as half-block terminal text. Both renderers read only
 * QrSymbol's width and dark vector. Each maps every output position back to a module and treats
 * positions in the quiet zone as light.
 */
#include "KvQrCode.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kv {

namespace {

struct QrFree {
    void operator()(QRcode* c) const { QRcode_free(c); }
};

QRecLevel ToLibLevel(QrLevel level) {
    switch (level) {
        case QrLevel::kL: return QR_ECLEVEL_L;
        case QrLevel::kM: return QR_ECLEVEL_M;
        case QrLevel::kQ: return QR_ECLEVEL_Q;
        case QrLevel::kH: return QR_ECLEVEL_H;
    }
    // Reached only for a value outside the four enumerators, which falls back to level Q.
    return QR_ECLEVEL_Q;
}

// Low byte first, as BMP needs: 0x1234 is written as 34 12.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

bool Qr_Encode(std::span<const uint8_t> data, const QrEncodeOptions& options, QrSymbol* out, std::string* error) {
    if (options.version < 1 || options.version > 40) {
        SetError(error, "invalid symbol version " + std::to_string(options.version));
        return false;
    }
    if (data.empty()) {
        SetError(error, "no data to encode");
        return false;
    }
    // Cleared so that a stale errno is not taken for the encoder's ERANGE or reported as its
    // reason.
    errno = 0;
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(data.size()), data.data(),
                                                           options.version, ToLibLevel(options.level)));
    if (!code) {
        SetError(error, errno == ERANGE ? std::string("data too large for a QR code")
                                        : std::string("QR encoder failed: ") + std::strerror(errno));
        return false;
    }
    // The encoder grows the symbol when the data does not fit; we do not.
    if (code->version != options.version) {
        SetError(error, std::to_string(data.size()) + " bytes do not fit a version " +
                            std::to_string(options.version) + " symbol");
        return false;
    }
    out->version = code->version;
    out->width = code->width;
    const size_t cells = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
    out->dark.resize(cells);
    // Keeping only bit 0 of each library byte makes dark hold exactly 0 or 1 per module.
    for (size_t i = 0; i < cells; ++i) out->dark[i] = code->data[i] & 1;  // bit 0: dark module
    return true;
}

// BMP file layout (all fields little-endian):
//
//   0  "BM" | file size (4) | reserved (4) | offset of the pixels (4)
//  14  BITMAPINFOHEADER: size 40 | width | height (positive: bottom-up) |
//      planes 1 | bits per pixel | compression 0 | image size |
//      x and y pixels per metre | colours used | colours important
//  54  palette (1-bit only): black, white as B, G, R, 0
//      pixel rows, bottom row first, each padded to a multiple of 4 bytes
bool Qr_SymbolToBmp(const QrSymbol& symbol, const QrBmpOptions& options, std::vector<uint8_t>* out,
                    std::string* error) {
    // A dark vector that does not hold width*width cells is refused too, so IsDark below stays in
    // range.
    if (symbol.width <= 0 || symbol.dark.size() != static_cast<size_t>(symbol.width) * symbol.width) {
        SetError(error, "empty symbol");
        return false;
    }
    if (options.quietZone < 0 || options.quietZone > 64 || options.magnification < 1 ||
        options.magnification > 64) {
        SetError(error, "quiet zone or magnification out of range");
        return false;
    }
    const bool mono = options.depth == QrBmpDepth::k1Bit;
    // Version 10 has width 57; with quiet zone 4 and magnification 2, this gives 65 modules and
    // 130 pixels a side.
    const int modules = symbol.width + 2 * options.quietZone;
    const int side = modules * options.magnification;
    // Rows pad to 4 bytes. At 1 bit, 130 pixels need 17 bytes, and (130+31)/32*4 gives 20. At 24
    // bits, 390 bytes round up to 392.
    const uint32_t rowBytes = mono ? static_cast<uint32_t>((side + 31) / 32 * 4)
                                   : static_cast<uint32_t>((side * 3 + 3) / 4 * 4);
    const uint32_t paletteBytes = mono ? 8 : 0;
    // The 14-byte file header plus the 40-byte info header, plus the 8-byte palette at 1 bit: 54
    // or 62.
    const uint32_t pixelOffset = 14 + 40 + paletteBytes;
    const uint32_t imageBytes = rowBytes * static_cast<uint32_t>(side);
    constexpr uint32_t kPixelsPerMetre = 3780;  // 96 dots per inch

    std::vector<uint8_t>& b = *out;
    b.clear();
    b.reserve(pixelOffset + imageBytes);
    b.push_back('B');
    b.push_back('M');
    Put32(b, pixelOffset + imageBytes);
    Put32(b, 0);
    Put32(b, pixelOffset);
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(side));
    Put32(b, static_cast<uint32_t>(side));
    Put16(b, 1);
    Put16(b, mono ? 1 : 24);
    Put32(b, 0);
    Put32(b, imageBytes);
    Put32(b, kPixelsPerMetre);
    Put32(b, kPixelsPerMetre);
    Put32(b, mono ? 2 : 0);
    Put32(b, 0);
    if (mono) {
        Put32(b, 0x00000000);  // index 0: black
        Put32(b, 0x00ffffff);  // index 1: white
    }

    // Dividing by the magnification and subtracting the quiet zone gives the module; py counts
    // from the top, like the symbol's rows.
    auto darkAtPixel = [&](int px, int py) {
        const int mx = px / options.magnification - options.quietZone;
        const int my = py / options.magnification - options.quietZone;
        return mx >= 0 && my >= 0 && mx < symbol.width && my < symbol.width && symbol.IsDark(mx, my);
    };
    // A positive height means bottom-up rows, so the symbol's bottom row is written first.
    for (int row = side - 1; row >= 0; --row) {
        const size_t start = b.size();
        // Zeroed rows are palette index 0, which is black, so only light pixels set bits, most
        // significant bit first: x = 9 sets 0x40 in byte 1.
        b.resize(start + rowBytes, 0);
        uint8_t* p = b.data() + start;
        for (int x = 0; x < side; ++x) {
            const bool dark = darkAtPixel(x, row);
            if (mono) {
                if (!dark) p[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            } else {
                const uint8_t v = dark ? 0 : 255;
                p[3 * x] = p[3 * x + 1] = p[3 * x + 2] = v;
            }
        }
    }
    return true;
}

std::string Qr_SymbolToText(const QrSymbol& symbol, int quietZone, bool lightTerminal) {
    // An empty symbol or a negative quiet zone gives empty text.
    if (symbol.width <= 0 || quietZone < 0) return {};
    const int modules = symbol.width + 2 * quietZone;
    // Whether the module at (x, y), counted from the quiet zone's corner, gets
    // a block. Rows past the last one get none.
    auto ink = [&](int x, int y) {
        if (y >= modules) return false;
        const int mx = x - quietZone;
        const int my = y - quietZone;
        const bool dark = mx >= 0 && my >= 0 && mx < symbol.width && my < symbol.width && symbol.IsDark(mx, my);
        // With lightTerminal false, the light modules get ink, so the terminal's dark background
        // shows through as the dark modules.
        return dark == lightTerminal;
    };
    std::string text;
    // Two module rows per line: 65 modules give 33 lines, and the last line's lower half lies past
    // the end and is left blank.
    for (int y = 0; y < modules; y += 2) {
        for (int x = 0; x < modules; ++x) {
            const bool top = ink(x, y);
            const bool bottom = ink(x, y + 1);
            // Upper half block for the top module alone, lower half block for the bottom module
            // alone, full block for both.
            text += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        text += '\n';
    }
    return text;
}

}  // namespace kv

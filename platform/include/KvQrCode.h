#pragma once
// QR codes: encoding bytes into a symbol (libqrencode) and drawing the symbol
// as a Windows bitmap file in memory or as text for a terminal.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv {

enum class QrLevel { kL, kM, kQ, kH };

// A square of modules, row by row from the top; `dark` holds 1 for a dark
// module.
struct QrSymbol {
    int version = 0;
    int width = 0;  // modules per side (17 + 4 * version)
    std::vector<uint8_t> dark;

    bool IsDark(int x, int y) const { return dark[static_cast<size_t>(y) * width + x] != 0; }
};

struct QrEncodeOptions {
    int version = 10;  // the symbol has exactly this version, 1..40
    QrLevel level = QrLevel::kQ;
};

// Encodes `data` in 8-bit byte mode with the version and level asked for, the
// mask chosen by the encoder. Data that does not fit that version is refused
// (no larger symbol is made). False with a reason in `error` on failure.
bool Qr_Encode(std::span<const uint8_t> data, const QrEncodeOptions& options, QrSymbol* out, std::string* error);

enum class QrBmpDepth { k24Bit, k1Bit };

struct QrBmpOptions {
    int quietZone = 4;      // light modules around the symbol, 0..64
    int magnification = 1;  // pixels per module side, 1..64
    QrBmpDepth depth = QrBmpDepth::k24Bit;
};

// A complete BMP file (file header, BITMAPINFOHEADER, the 1-bit palette when
// asked for, bottom-up rows padded to 4 bytes) of the symbol: black modules
// on white, (width + 2 * quietZone) * magnification pixels per side. False
// with a reason in `error` for options out of range or an empty symbol.
bool Qr_SymbolToBmp(const QrSymbol& symbol, const QrBmpOptions& options, std::vector<uint8_t>* out,
                    std::string* error);

// The symbol as UTF-8 text with half blocks, two module rows per line, each
// line ending in "\n", with `quietZone` light modules around it. The blocks
// draw the light modules, so on a terminal with a dark background (the
// common default) the code reads dark on light as a phone expects; with
// `lightTerminal` the blocks draw the dark modules instead.
std::string Qr_SymbolToText(const QrSymbol& symbol, int quietZone, bool lightTerminal = false);

}  // namespace kv

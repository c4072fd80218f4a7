/*
 * Draws and reads the index strip described in the header, so the writer's and reader's views of
 * it stay in one place. DrawIndexStrip fills whole cells of the top lines with black or white
 * luma, using IndexStripCrc8 for the check cells. ReadIndexStrip works only on luma values sampled
 * at the points IndexStripSamplePoint gives. It takes its thresholds from cells 0 and 1 before
 * deciding any other cell.
 */
#include "KvIndexStrip.h"

#include <algorithm>
#include <cstring>

namespace kvtool {

IndexStripLayout IndexStripLayout::For(int pictureWidth, int pictureHeight) {
    IndexStripLayout l;
    l.width = pictureWidth;
    // The division happens before the mask, so the height is h/15 rounded down to even, at least
    // 16 and never more than the picture. For example, 1080 gives 72, 200 gives 16 and a 10-line
    // picture gives 10.
    l.height = std::min(pictureHeight, std::max(16, pictureHeight / 15 & ~1));
    return l;
}

// For example, cell 0, sample 1 gives fx = 1/6 + (5/6)·0.5/40 ≈ 0.177 and fy = 0.3.
void IndexStripSamplePoint(int cell, int s, double* fx, double* fy) {
    constexpr double kAcross[IndexStripLayout::kSamplesAcross] = {0.3, 0.5, 0.7};
    constexpr double kLines[IndexStripLayout::kSampleLines] = {0.3, 0.7};
    constexpr double kLeft = IndexStripLayout::kLeftSixths / 6.0;
    *fx = kLeft + (1.0 - kLeft) * (cell + kAcross[s % IndexStripLayout::kSamplesAcross]) / IndexStripLayout::kCells;
    *fy = kLines[s / IndexStripLayout::kSamplesAcross];
}

uint8_t IndexStripCrc8(uint32_t index) {
    uint8_t crc = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        crc ^= static_cast<uint8_t>(index >> shift);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

void DrawIndexStrip(uint8_t* luma, int stride, const IndexStripLayout& layout, uint32_t index, bool flash) {
    using L = IndexStripLayout;
    index &= (1u << L::kIndexBits) - 1;
    const uint8_t crc = IndexStripCrc8(index);
    for (int cell = 0; cell < L::kCells; ++cell) {
        bool white = false;
        if (cell == L::kWhiteCell)
            white = true;
        else if (cell >= L::kFirstIndexCell && cell < L::kFirstCrcCell)
            white = (index >> (L::kFirstCrcCell - 1 - cell)) & 1;
        else if (cell >= L::kFirstCrcCell && cell < L::kGuardCell)
            white = (crc >> (L::kGuardCell - 1 - cell)) & 1;
        else if (cell >= L::kFirstFlashCell)
            white = flash;
        // Cell 39 ends at CellLeft(40), which equals the width, so the integer remainder is spread
        // across the cells. Columns left of Left() and lines below the strip keep their content.
        const int x0 = layout.CellLeft(cell), x1 = layout.CellLeft(cell + 1);
        for (int row = 0; row < layout.height; ++row)
            std::memset(luma + static_cast<size_t>(row) * stride + x0, white ? L::kWhite : L::kBlack,
                        static_cast<size_t>(x1 - x0));
    }
}

IndexStripReading ReadIndexStrip(std::span<const uint8_t, IndexStripLayout::kSamples> samples) {
    using L = IndexStripLayout;
    IndexStripReading r;
    auto cellSamples = [&](int cell) {
        return samples.subspan(static_cast<size_t>(cell) * L::kSamplesPerCell, L::kSamplesPerCell);
    };
    const auto whiteRef = cellSamples(L::kWhiteCell);
    const auto blackRef = cellSamples(L::kBlackCell);
    const int white = *std::min_element(whiteRef.begin(), whiteRef.end());
    const int black = *std::max_element(blackRef.begin(), blackRef.end());
    // The contrast must be at least 96 levels, or no cell is decided at all.
    if (white - black < 96) return r;
    r.strip = true;
    // A cell counts only when all its samples lie in the outer quarters.
    const int low = black + (white - black) / 4, high = white - (white - black) / 4;
    auto decide = [&](int cell, bool* bit) {
        const auto s = cellSamples(cell);
        if (std::all_of(s.begin(), s.end(), [high](uint8_t v) { return v > high; }))
            *bit = true;
        else if (std::all_of(s.begin(), s.end(), [low](uint8_t v) { return v < low; }))
            *bit = false;
        else
            return false;
        return true;
    };
    bool flashBit = false;
    r.flashKnown = true;
    // All five flash cells must be decided and agree. This is checked before the index, so a flash
    // state is reported even when the index fails.
    for (int cell = L::kFirstFlashCell; cell < L::kCells && r.flashKnown; ++cell) {
        bool bit = false;
        r.flashKnown = decide(cell, &bit) && (cell == L::kFirstFlashCell || bit == flashBit);
        flashBit = bit;
    }
    r.flash = r.flashKnown && flashBit;
    uint32_t bits = 0;
    for (int cell = L::kFirstIndexCell; cell < L::kGuardCell; ++cell) {
        bool bit = false;
        if (!decide(cell, &bit)) return r;
        bits = bits << 1 | (bit ? 1u : 0u);
    }
    bool guard = true;
    if (!decide(L::kGuardCell, &guard) || guard) return r;
    // Cells 2 to 33 give 32 bits: the index in the top 24 and the CRC in the low 8.
    const uint32_t index = bits >> L::kCrcBits;
    if (IndexStripCrc8(index) != (bits & 0xFF)) return r;
    r.indexOk = true;
    r.index = index;
    return r;
}

}  // namespace kvtool

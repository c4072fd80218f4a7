#pragma once
// The index strip: a picture's number drawn along its top edge as large
// black and white cells, for a probe that reads the screen to tell which
// picture is shown and since when.
//
//   cell:  0   1   2 ........ 25  26 ..... 33  34  35 ...... 39
//         +---+---+--------------+-------------+---+------------+
//         | W | B | index, 24 b  | CRC-8, 8 b  | B | flash area |
//         +---+---+--------------+-------------+---+------------+
//
// 40 cells of equal width span the right five sixths of the picture's width
// (the receiver's caption covers the top-left corner of a full-screen
// picture); the strip is 1/15 of the picture's height (at least 16 lines).
// The strip's left sixth keeps what the picture has there. W is white and B black: the reader
// takes its thresholds from them. Bits are white for 1, most significant
// first; the CRC-8 (polynomial 0x07, initial 0) covers the index's three
// bytes, high byte first. The flash area is white while an A/V mark flashes
// and black otherwise.
//
// A reader samples every cell at kSamplesPerCell points (3 across the middle
// of the cell, on 2 lines of the strip) and accepts a cell only when all its
// samples are clearly black or clearly white, so that a picture caught half
// drawn, torn or blended is refused rather than read as another index.
#include <cstdint>
#include <span>

namespace kvtool {

struct IndexStripLayout {
    static constexpr int kCells = 40;
    static constexpr int kIndexBits = 24;
    static constexpr int kCrcBits = 8;
    static constexpr int kWhiteCell = 0;
    static constexpr int kBlackCell = 1;
    static constexpr int kFirstIndexCell = 2;
    static constexpr int kFirstCrcCell = kFirstIndexCell + kIndexBits;  // 26
    static constexpr int kGuardCell = kFirstCrcCell + kCrcBits;         // 34, black
    static constexpr int kFirstFlashCell = kGuardCell + 1;              // 35..39
    static constexpr int kSamplesAcross = 3;
    static constexpr int kSampleLines = 2;
    static constexpr int kSamplesPerCell = kSamplesAcross * kSampleLines;
    static constexpr int kSamples = kCells * kSamplesPerCell;
    static constexpr uint8_t kBlack = 16;  // video-range luma
    static constexpr uint8_t kWhite = 235;
    static constexpr int kLeftSixths = 1;  // of the picture's width before cell 0

    int width = 0;   // the picture's width
    int height = 0;  // the strip's height in lines

    static IndexStripLayout For(int pictureWidth, int pictureHeight);
    int Left() const { return width * kLeftSixths / 6; }
    int CellLeft(int cell) const { return Left() + cell * (width - Left()) / kCells; }
};

// Where sample `s` of `cell` lies, as fractions of the picture's width (fx)
// and of the strip's height (fy), both in 0..1. Samples are numbered line by
// line, kSamplesAcross to a line.
void IndexStripSamplePoint(int cell, int s, double* fx, double* fy);

uint8_t IndexStripCrc8(uint32_t index);

// Draws the strip into the top lines of an 8-bit luma plane (the picture's
// chroma there should be neutral). `index` is taken modulo 2^24.
void DrawIndexStrip(uint8_t* luma, int stride, const IndexStripLayout& layout, uint32_t index, bool flash);

struct IndexStripReading {
    bool strip = false;    // the reference cells are there
    bool indexOk = false;  // every index and CRC cell decided and the CRC matches
    uint32_t index = 0;
    bool flashKnown = false;  // every flash sample clearly black or clearly white
    bool flash = false;
};

// Reads the strip from the luma (0..255) of its samples, kSamples values
// ordered by cell and then as IndexStripSamplePoint numbers them.
IndexStripReading ReadIndexStrip(std::span<const uint8_t, IndexStripLayout::kSamples> samples);

}  // namespace kvtool

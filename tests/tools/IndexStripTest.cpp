// The index strip castsend draws and screenprobe reads: read back after the
// scaling a full-screen window applies, with coding noise; refused when the
// picture is blended, torn across the strip or has a wrong bit.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "KvIndexStrip.h"

namespace {

using kvtool::IndexStripLayout;

// One luma plane stored row by row; the pixel at (x, y) is at index y * width + x.
struct Plane {
    int width, height;
    std::vector<uint8_t> luma;
    Plane(int w, int h, uint8_t fill) : width(w), height(h), luma(static_cast<size_t>(w) * h, fill) {}
    uint8_t At(int x, int y) const { return luma[static_cast<size_t>(y) * width + x]; }
};

// Mid-grey 128 everywhere except the strip, which is laid out for this picture's own size.
Plane Picture(int w, int h, uint32_t index, bool flash) {
    Plane p(w, h, 128);
    kvtool::DrawIndexStrip(p.luma.data(), w, IndexStripLayout::For(w, h), index, flash);
    return p;
}

// Bilinear scaling to the screen's size, as a renderer does.
Plane Scale(const Plane& in, int w, int h) {
    Plane out(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Maps pixel centres: scaling 1280 to 1920, x = 1 gives 1.5 * 1280 / 1920 - 0.5 = 0.5,
            // halfway between source columns 0 and 1; x = 0 gives a negative position, which is
            // clamped to column 0.
            const double fx = std::max(0.0, (x + 0.5) * in.width / w - 0.5);
            const double fy = std::max(0.0, (y + 0.5) * in.height / h - 0.5);
            const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            // The neighbour is clamped to the last column or row, so the right and bottom edges
            // blend with themselves.
            const int x1 = std::min(in.width - 1, x0 + 1), y1 = std::min(in.height - 1, y0 + 1);
            const double ax = fx - x0, ay = fy - y0;
            const double v = (1 - ay) * ((1 - ax) * in.At(x0, y0) + ax * in.At(x1, y0)) +
                             ay * ((1 - ax) * in.At(x0, y1) + ax * in.At(x1, y1));
            // Adding 0.5 before truncating rounds to the nearest level.
            out.luma[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v + 0.5);
        }
    return out;
}

void AddNoise(Plane* p, int amplitude, uint32_t seed) {
    std::mt19937 random(seed);
    // Adds uniform noise in [-amplitude, amplitude], clamped to 0..255; amplitude 0 leaves the
    // plane unchanged because random() % 1 is always 0.
    for (uint8_t& v : p->luma)
        v = static_cast<uint8_t>(std::clamp(v + static_cast<int>(random() % (2 * amplitude + 1)) - amplitude, 0, 255));
}

// Samples the strip of a picture of `sourceH` lines shown as `screen`, the
// way screenprobe does.
kvtool::IndexStripReading Read(const Plane& screen, int sourceW, int sourceH) {
    // The strip's height in screen lines: a 720-line source whose strip is H lines tall, shown on
    // 1080 lines, covers 1.5 * H lines, because sample points are given as fractions of width and
    // strip height.
    const double stripLines =
        static_cast<double>(IndexStripLayout::For(sourceW, sourceH).height) * screen.height / sourceH;
    std::array<uint8_t, IndexStripLayout::kSamples> samples{};
    for (int cell = 0; cell < IndexStripLayout::kCells; ++cell)
        for (int s = 0; s < IndexStripLayout::kSamplesPerCell; ++s) {
            double fx = 0, fy = 0;
            kvtool::IndexStripSamplePoint(cell, s, &fx, &fy);
            // Samples are stored cell by cell, kSamplesPerCell consecutive entries for each cell.
            samples[static_cast<size_t>(cell * IndexStripLayout::kSamplesPerCell + s)] =
                screen.At(static_cast<int>(fx * screen.width), static_cast<int>(fy * stripLines));
        }
    return kvtool::ReadIndexStrip(samples);
}

struct RoundTrip {
    int w, h, screenW, screenH;
    uint32_t index;
    bool flash;
    int noise;
};

TEST(IndexStripTest, ReadsBackTheIndexAfterScalingAndNoise) {
    // Covers same-size, up- and downscaled and portrait-on-landscape shows, plus the extreme
    // indexes 0 and 0xFFFFFF.
    const RoundTrip cases[] = {
        {1280, 720, 1280, 720, 0, false, 0},          {1280, 720, 1920, 1080, 1, true, 20},
        {1280, 720, 1920, 1080, 0xFFFFFF, false, 30}, {640, 360, 1920, 1080, 0xA5A5A5, true, 20},
        {720, 1280, 607, 1080, 123456, false, 20},    {1920, 1080, 1280, 720, 54321, true, 20},
    };
    for (const RoundTrip& c : cases) {
        Plane screen = Scale(Picture(c.w, c.h, c.index, c.flash), c.screenW, c.screenH);
        // Seeding with the index makes each case's noise reproducible.
        AddNoise(&screen, c.noise, c.index);
        const kvtool::IndexStripReading r = Read(screen, c.w, c.h);
        EXPECT_TRUE(r.strip && r.indexOk && r.flashKnown)
            << c.w << "x" << c.h << " on " << c.screenW << "x" << c.screenH;
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.flash, c.flash);
    }
    // Indexes beyond 24 bits wrap.
    EXPECT_EQ(Read(Picture(1280, 720, (1u << 24) + 7, false), 1280, 720).index, 7u);
}

TEST(IndexStripTest, RefusesBlendedTornAndDamagedPictures) {
    // The two pictures differ in both index and flash, so mixing them damages the index and the
    // flash cells.
    const Plane a = Picture(1280, 720, 1000, false), b = Picture(1280, 720, 1001, true);
    Plane blend(1280, 720, 0), torn = a, flipped = a, noStrip(1280, 720, 128);
    // An even 50/50 blend, as a renderer cross-fading two frames would show.
    for (size_t i = 0; i < blend.luma.size(); ++i) blend.luma[i] = static_cast<uint8_t>((a.luma[i] + b.luma[i]) / 2);
    // The lower half of the strip already shows the next picture.
    const int strip = IndexStripLayout::For(1280, 720).height;
    // Rows strip / 2 up to strip come from b; the rows above stay from a.
    std::copy(b.luma.begin() + static_cast<long>(strip / 2) * 1280, b.luma.begin() + static_cast<long>(strip) * 1280,
              torn.luma.begin() + static_cast<long>(strip / 2) * 1280);
    // The last index bit painted over: the CRC no longer matches.
    const IndexStripLayout layout = IndexStripLayout::For(1280, 720);
    // The cell just before the first CRC cell carries the last index bit.
    const int cell = IndexStripLayout::kFirstCrcCell - 1;
    for (int y = 0; y < strip; ++y)
        for (int x = layout.CellLeft(cell); x < layout.CellLeft(cell + 1); ++x)
            flipped.luma[static_cast<size_t>(y) * 1280 + x] = IndexStripLayout::kWhite;
    const struct {
        const char* what;
        const Plane& picture;
        bool strip;
    } cases[] = {
        {"blend", blend, true}, {"torn", torn, true}, {"one bit wrong", flipped, true}, {"no strip", noStrip, false}};
    for (const auto& c : cases) {
        const kvtool::IndexStripReading r = Read(c.picture, 1280, 720);
        EXPECT_EQ(r.strip, c.strip) << c.what;
        EXPECT_FALSE(r.indexOk) << c.what << " read as " << r.index;
    }
    // In the blend the flash cell sits between its two values, so the flash cannot be decided.
    EXPECT_FALSE(Read(blend, 1280, 720).flashKnown);
}

}  // namespace

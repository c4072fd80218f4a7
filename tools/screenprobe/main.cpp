// screenprobe: reads castsend's index strip off an X screen and prints when
// each new picture index and each flash was first seen.
//
//   screenprobe (--source WxH | --rect X,Y,W,H) [--display D] [--period-ms P] [--seconds S]
//
// Every period it grabs the strip's two sample lines of the root window
// (one XGetImage each, only as wide as the cells), reads the samples' luma
// and decodes them with ReadIndexStrip. Times are
// CLOCK_MONOTONIC milliseconds, the clock castsend's --manifest stamps use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvIndexStrip.h"
#include "KvToolOptions.h"
#include "KvToolPrint.h"

namespace {

using kvtool::IndexStripLayout;

// Set only by OnSignal and polled at the top of each grab loop pass, so Ctrl-C or SIGTERM ends the
// run after the current grab and the summary is still printed.
std::atomic<bool> g_stop{false};
void OnSignal(int) {
    g_stop.store(true);
}

// Counts X protocol errors instead of letting Xlib's default handler end the program; returning 0
// keeps the loop going, and the total appears as x-errors in the summary.
std::atomic<uint64_t> g_xErrors{0};
int OnXError(Display*, XErrorEvent*) {
    g_xErrors.fetch_add(1);
    return 0;
}

// rx, ry, rw, rh come from --rect, or main computes them from sourceW and sourceH by fitting the
// picture into the screen.
struct Options {
    std::string display;
    int sourceW = 0, sourceH = 0;
    bool haveRect = false;
    int rx = 0, ry = 0, rw = 0, rh = 0;
    double periodMs = 2;
    double seconds = 60;
};

const char kUsage[] = "usage: screenprobe (--source WxH | --rect X,Y,W,H) [--display D] [--period-ms P] [--seconds S]";
const char kHelpText[] =
    "\n"
    "Reads castsend's index strip off the X screen and prints when each picture index and each flash\n"
    "was first seen, in CLOCK_MONOTONIC milliseconds.\n"
    "\n"
    "  --source WxH         size of the cast picture, shown full screen (fitted, centred)\n"
    "  --rect X,Y,W,H       where the picture lies on the screen instead\n"
    "  --display D          the X display (default $DISPLAY)\n"
    "  --period-ms P        time between grabs, 0.2..100 ms (default 2)\n"
    "  --seconds S          how long to read, 0.1..86400 s (default 60)\n"
    "\n"
    "Output: 'frame <index> <t_ms>', 'flash <t_ms>', 'flash-end <t_ms>', a start line and a summary.";

// Returns an empty string on success, or else the parser's result or a message; main tells help
// and version apart from errors by comparing the result with kvtool::kHelp and kvtool::kVersion.
std::string ParseOptions(int argc, char** argv, Options* o) {
    kvtool::OptionParser p;
    bool haveSource = false;
    p.Text("--display", &o->display);
    p.Value("--source", [o, &haveSource](const char* v) -> std::string {
        // The trailing %c only matches when something follows the numbers, which makes sscanf
        // return 3, so input like "1280x720p" is refused.
        char tail = 0;
        if (std::sscanf(v, "%dx%d%c", &o->sourceW, &o->sourceH, &tail) != 2 || o->sourceW < 64 || o->sourceH < 64 ||
            o->sourceW > 8192 || o->sourceH > 8192)
            return "--source needs WxH of 64..8192 each";
        haveSource = true;
        return {};
    });
    p.Value("--rect", [o](const char* v) -> std::string {
        char tail = 0;
        if (std::sscanf(v, "%d,%d,%d,%d%c", &o->rx, &o->ry, &o->rw, &o->rh, &tail) != 4 || o->rx < 0 || o->ry < 0 ||
            o->rw < 64 || o->rh < 64)
            return "--rect needs X,Y,W,H with X, Y >= 0 and W, H >= 64";
        o->haveRect = true;
        return {};
    });
    p.Number("--period-ms", 0.2, 100, &o->periodMs, "--period-ms needs 0.2..100");
    p.Number("--seconds", 0.1, 86400, &o->seconds, "--seconds needs 0.1..86400");
    const std::string problem = p.Parse(argc, argv);
    if (!problem.empty()) return problem;
    // Refuses both the case where both options are given and the case where neither is.
    if (haveSource == o->haveRect) return "give exactly one of --source WxH and --rect X,Y,W,H";
    return {};
}

// The same clock that clock_nanosleep waits on in the grab loop, so the schedule and the printed
// times agree.
int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Shift that brings a colour mask's top bit to bit 7.
int MaskShift(unsigned long mask) {
    if (mask == 0) return 0;
    int top = 63;
    while (!(mask >> top & 1)) --top;
    // For a 0xFF0000 mask the top bit is 23, giving a shift of 16; for 0x1F the top bit is 4,
    // giving -3, which Channel turns into a left shift.
    return top - 7;
}

// A narrow channel keeps zeros in its low bits, so a full 5-bit value of 0x1F shifted left by 3
// reads as 248, not 255.
uint8_t Channel(unsigned long pixel, unsigned long mask, int shift) {
    const unsigned long v = pixel & mask;
    return static_cast<uint8_t>(shift >= 0 ? v >> shift : v << -shift);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string parse = ParseOptions(argc, argv, &o);
    if (parse == kvtool::kHelp) {
        std::puts(kUsage);
        std::puts(kHelpText);
        return 0;
    }
    if (parse == kvtool::kVersion) return kvtool::PrintVersion("screenprobe");
    if (!parse.empty()) return kvtool::Fail("screenprobe", parse + " (screenprobe --help shows the options)");

    // An empty display name passes nullptr, which makes XOpenDisplay use $DISPLAY.
    Display* dpy = XOpenDisplay(o.display.empty() ? nullptr : o.display.c_str());
    if (!dpy) return kvtool::Fail("screenprobe", "cannot open the display " + o.display);
    XSetErrorHandler(&OnXError);
    const Window root = DefaultRootWindow(dpy);
    const int screenW = DisplayWidth(dpy, DefaultScreen(dpy));
    const int screenH = DisplayHeight(dpy, DefaultScreen(dpy));

    // The picture's place: as given, or fitted into the screen and centred.
    int srcW = o.sourceW, srcH = o.sourceH;
    if (o.haveRect) {
        srcW = o.rw;
        srcH = o.rh;
    } else if (static_cast<int64_t>(srcW) * screenH > static_cast<int64_t>(srcH) * screenW) {
        o.rw = screenW;
        o.rh = static_cast<int>(static_cast<int64_t>(srcH) * screenW / srcW);
    } else {
        o.rh = screenH;
        o.rw = static_cast<int>(static_cast<int64_t>(srcW) * screenH / srcH);
    }
    if (!o.haveRect) {
        o.rx = (screenW - o.rw) / 2;
        o.ry = (screenH - o.rh) / 2;
    }
    // Only the right and bottom edges need checking, since --rect already requires X and Y to be
    // at least 0 and centring cannot go negative.
    if (o.rx + o.rw > screenW || o.ry + o.rh > screenH) {
        XCloseDisplay(dpy);
        return kvtool::Fail("screenprobe", "the picture's rectangle reaches beyond the screen");
    }
    // The strip's lines on the screen scale with the picture's height.
    const IndexStripLayout layout = IndexStripLayout::For(srcW, srcH);
    // For example, a strip 8 source lines high in a 720-line picture shown 1080 lines tall covers
    // 12 screen lines.
    const double stripLines = static_cast<double>(layout.height) * o.rh / srcH;

    // Sample points, in screen pixels, computed once.
    std::array<int, IndexStripLayout::kSamples> sx{}, sy{};
    for (int cell = 0; cell < IndexStripLayout::kCells; ++cell)
        for (int s = 0; s < IndexStripLayout::kSamplesPerCell; ++s) {
            double fx = 0, fy = 0;
            kvtool::IndexStripSamplePoint(cell, s, &fx, &fy);
            const size_t i = static_cast<size_t>(cell * IndexStripLayout::kSamplesPerCell + s);
            // fx scales with the picture width and fy with the strip's screen height; min keeps a
            // fraction of 1.0 on the last pixel inside the picture.
            sx[i] = o.rx + std::min(o.rw - 1, static_cast<int>(fx * o.rw));
            sy[i] = o.ry + std::min(o.rh - 1, static_cast<int>(fy * stripLines));
        }
    // The strip's sample lines, each grabbed as one line of the screen from
    // the first sample to the last.
    const int left = *std::min_element(sx.begin(), sx.end());
    const int right = *std::max_element(sx.begin(), sx.end());
    std::array<int, IndexStripLayout::kSampleLines> lines{};
    for (int l = 0; l < IndexStripLayout::kSampleLines; ++l)
        lines[static_cast<size_t>(l)] = sy[static_cast<size_t>(l * IndexStripLayout::kSamplesAcross)];
    kvtool::PrintLine("probe screen %dx%d picture %d %d %d %d lines %d %d x %d..%d period-ms %.3f", screenW, screenH,
                      o.rx, o.ry, o.rw, o.rh, lines[0], lines[1], left, right, o.periodMs);

    // The handler only sets g_stop. A signal that interrupts clock_nanosleep makes it return
    // early, and the loop then sees the flag.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const int64_t periodNs = static_cast<int64_t>(o.periodMs * 1e6);
    const int64_t startNs = NowNs();
    const int64_t endNs = startNs + static_cast<int64_t>(o.seconds * 1e9);
    // Bounded in count as well as in time.
    const uint64_t maxGrabs = static_cast<uint64_t>(o.seconds * 1e9 / static_cast<double>(periodNs)) + 1;
    std::array<uint8_t, IndexStripLayout::kSamples> luma{};
    std::vector<double> gapsMs;
    // Gaps are pushed only while the size is below the capacity, so at most 5,000,000 are kept and
    // the vector never reallocates inside the loop.
    gapsMs.reserve(static_cast<size_t>(std::min<uint64_t>(maxGrabs, 5000000)));
    uint64_t grabs = 0, stripSeen = 0, indexRead = 0;
    double grabSumMs = 0, grabMaxMs = 0;
    bool haveIndex = false, flash = false;
    uint32_t lastIndex = 0;
    int64_t nextNs = startNs, prevGrabNs = 0;

    while (!g_stop.load() && grabs < maxGrabs) {
        const int64_t now = NowNs();
        if (now >= endNs) break;
        // Sleeps until the absolute deadline, then loops back to check the stop flag and end time
        // again.
        if (now < nextNs) {
            const timespec until{static_cast<time_t>(nextNs / 1000000000), static_cast<long>(nextNs % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            continue;
        }
        // A grab that fell behind starts the schedule afresh.
        nextNs += periodNs;
        // With a 2 ms period, a deadline of 10 ms and now at 15 ms, nextNs would become 12 < 15,
        // so it is reset to 17 instead of bursting to catch up.
        if (nextNs < now) nextNs = now + periodNs;

        // One request per sample line: a picture that changes between them
        // leaves cells whose samples disagree, and the reading is refused.
        const int64_t before = NowNs();
        bool grabbed = true;
        for (const int line : lines) {
            XImage* img =
                XGetImage(dpy, root, left, line, static_cast<unsigned>(right - left + 1), 1, AllPlanes, ZPixmap);
            if (!img) {
                grabbed = false;
                break;
            }
            // Shifts are worked out from each image's own masks, so any visual depth or channel
            // order decodes to 8-bit channels.
            const int rs = MaskShift(img->red_mask), gs = MaskShift(img->green_mask), bs = MaskShift(img->blue_mask);
            for (size_t i = 0; i < luma.size(); ++i) {
                // Only the samples that lie on this screen row are filled in from this image.
                if (sy[i] != line) continue;
                const unsigned long px = XGetPixel(img, sx[i] - left, 0);
                const int r = Channel(px, img->red_mask, rs), g = Channel(px, img->green_mask, gs),
                          b = Channel(px, img->blue_mask, bs);
                // The weights sum to 256, so white (255,255,255) gives 255*256>>8 = 255.
                luma[i] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
            }
            XDestroyImage(img);
        }
        const int64_t after = NowNs();
        ++grabs;
        grabSumMs += Ms(after - before);
        grabMaxMs = std::max(grabMaxMs, Ms(after - before));
        // A gap runs from one grab's start to the next grab's start and includes failed grabs.
        if (prevGrabNs != 0 && gapsMs.size() < gapsMs.capacity()) gapsMs.push_back(Ms(before - prevGrabNs));
        prevGrabNs = before;
        // A failed grab still counts toward grabs and gaps but leaves luma partly stale, so it is
        // not decoded.
        if (!grabbed) continue;
        const kvtool::IndexStripReading reading = kvtool::ReadIndexStrip(luma);
        if (!reading.strip) continue;
        ++stripSeen;
        // Stamped at the end of the grab, in the same milliseconds castsend's manifest uses.
        const double t = Ms(after);
        if (reading.indexOk) {
            ++indexRead;
            // Prints only the first index seen and each change, not every repeated reading.
            if (!haveIndex || reading.index != lastIndex) kvtool::PrintLine("frame %" PRIu32 " %.3f", reading.index, t);
            haveIndex = true;
            lastIndex = reading.index;
        }
        // flash starts out false, so a first known reading of no flash prints nothing; unknown
        // readings leave the state as it is.
        if (reading.flashKnown && reading.flash != flash) {
            flash = reading.flash;
            kvtool::PrintLine(flash ? "flash %.3f" : "flash-end %.3f", t);
        }
    }
    XCloseDisplay(dpy);

    double p99 = 0, gapMax = 0;
    if (!gapsMs.empty()) {
        std::sort(gapsMs.begin(), gapsMs.end());
        // With 30000 gaps the p99 index is 29700; min keeps the index in range when there are only
        // a few gaps, for example index 0 for a single gap.
        p99 = gapsMs[std::min(gapsMs.size() - 1, gapsMs.size() * 99 / 100)];
        gapMax = gapsMs.back();
    }
    // grab-ms mean falls back to 0 when no grab happened, which avoids dividing by zero.
    kvtool::PrintLine("probe grabs %" PRIu64 " strip %" PRIu64 " index %" PRIu64
                      " grab-ms mean %.3f max %.3f gap-ms p99 %.3f max %.3f x-errors %" PRIu64,
                      grabs, stripSeen, indexRead, grabs ? grabSumMs / static_cast<double>(grabs) : 0.0, grabMaxMs, p99,
                      gapMax, g_xErrors.load());
    return 0;
}

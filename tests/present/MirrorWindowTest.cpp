// The mirror window on a real X server: pictures of known colours go in
// through the picture queue from another thread, the UI loop runs on this
// test's main thread, and screenshots of the screen are checked at known
// places.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptionFont.h"
#include "MirrorPictureQueue.h"
#include "MirrorWindow.h"
#include "PresentLayout.h"
#include "TempDir.h"
#include "UiLoop.h"
#include "XvfbServer.h"

// Blocks that system libraries keep for the life of the process: SDL's
// D-Bus connection. Only LeakSanitizer reads this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Rgb {
    int r, g, b;
};
struct Yuv {
    uint8_t y, u, v;
};

// BT.601 studio-range values of the four quadrant colours. Whichever matrix
// the renderer uses, they come out as clearly red, green, blue and white.
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kGreen{145, 54, 34};
constexpr Yuv kBlue{41, 240, 110};
constexpr Yuv kWhite{235, 128, 128};
constexpr Rgb kRedRgb{255, 0, 0};
constexpr Rgb kGreenRgb{0, 255, 0};
constexpr Rgb kBlueRgb{0, 0, 255};
constexpr Rgb kWhiteRgb{255, 255, 255};
constexpr Rgb kBlackRgb{0, 0, 0};

// An I420 picture in four quadrants: top-left, top-right, bottom-left,
// bottom-right.
std::vector<uint8_t> QuadrantPicture(int width, int height, const Yuv (&q)[4]) {
    std::vector<uint8_t> out(KvI420Bytes(width, height));
    uint8_t* y = out.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    auto quadrant = [&](int x, int yy, int w, int h) { return (yy >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) y[row * width + col] = q[quadrant(col, row, width, height)].y;
    const int cw = width / 2, ch = height / 2;
    for (int row = 0; row < ch; ++row)
        for (int col = 0; col < cw; ++col) {
            const Yuv& c = q[quadrant(col, row, cw, ch)];
            u[row * cw + col] = c.u;
            v[row * cw + col] = c.v;
        }
    return out;
}

class Screenshot {
public:
    // Grabs the whole screen with xwd, stores it as PNG, reads it back
    // through a binary PPM.
    bool Take(const std::string& display, const std::string& png, std::string* error) {
        const std::string ppm = png + ".ppm";
        const std::string grab = "xwd -root -display " + display + " -silent | convert xwd:- png:'" + png + "'";
        const std::string toPpm = "convert '" + png + "' -depth 8 ppm:'" + ppm + "'";
        if (std::system(grab.c_str()) != 0 || std::system(toPpm.c_str()) != 0) {
            *error = "screenshot commands failed";
            return false;
        }
        std::ifstream in(ppm, std::ios::binary);
        std::string magic;
        int maxValue = 0;
        in >> magic;
        int* fields[] = {&m_width, &m_height, &maxValue};
        for (int* field : fields) {
            in >> std::ws;
            while (in.peek() == '#') {  // comment lines ("# xwdump")
                std::string comment;
                std::getline(in, comment);
                in >> std::ws;
            }
            in >> *field;
        }
        in.get();
        if (!in || magic != "P6" || maxValue != 255 || m_width <= 0 || m_height <= 0) {
            *error = "unreadable screenshot";
            return false;
        }
        if (m_width != 1920 || m_height != 1080) {
            *error = "the screen is " + std::to_string(m_width) + "x" + std::to_string(m_height);
            return false;
        }
        m_pixels.resize(static_cast<size_t>(m_width) * m_height * 3);
        in.read(reinterpret_cast<char*>(m_pixels.data()), static_cast<std::streamsize>(m_pixels.size()));
        return static_cast<bool>(in);
    }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    Rgb At(int x, int y) const {
        if (x < 0 || y < 0 || x >= m_width || y >= m_height) return {-1, -1, -1};
        const size_t i = (static_cast<size_t>(y) * m_width + x) * 3;
        return {m_pixels[i], m_pixels[i + 1], m_pixels[i + 2]};
    }

private:
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_pixels;
};

bool Near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 70 && std::abs(a.g - b.g) <= 70 && std::abs(a.b - b.b) <= 70;
}

std::string Show(const Rgb& c) {
    std::ostringstream s;
    s << "(" << c.r << "," << c.g << "," << c.b << ")";
    return s.str();
}

struct Probe {
    int x, y;
    Rgb colour;
};

class presentMirrorWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Mesa's software OpenGL driver is unloaded when SDL closes its X
        // connection, and LeakSanitizer then takes the blocks that the
        // driver's globals still point at for leaks of an unknown module.
        // Held open here, the driver stays loaded for the whole run.
        dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
        s_server = new kv::XvfbServer;
        if (!kv::ProgramOnPath("xwd") || !kv::ProgramOnPath("convert")) {
            s_skipReason = new std::string("xwd or convert is not installed");
        } else if (!s_server->Start(&s_reason)) {
            s_skipReason = new std::string(s_reason);
        }
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        delete s_skipReason;
        s_skipReason = nullptr;
    }

    void SetUp() override {
        if (s_skipReason) GTEST_SKIP() << *s_skipReason;
        setenv("DISPLAY", s_server->Display().c_str(), 1);
        ASSERT_TRUE(m_loop.Init());
        ASSERT_TRUE(m_queue.IsCreated());
        ASSERT_TRUE(m_window.Create(m_loop, m_queue, [this] { m_stops.fetch_add(1); }));
        EXPECT_TRUE(m_window.IsHidden());
    }
    void TearDown() override {
        m_window.Destroy();
        m_loop.Shutdown();
    }

    // Runs `script` on a second thread while this (the UI) thread runs the
    // loop; the loop ends when the script does.
    void RunWithLoop(const std::function<void()>& script) {
        std::thread worker([&] {
            script();
            m_loop.RequestQuit();
        });
        EXPECT_TRUE(m_loop.Run());
        worker.join();
    }

    // Waits (bounded) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            SleepMs(10);
        }
        return done();
    }

    // Queues a picture and waits until the window has drawn it.
    bool Feed(const std::vector<uint8_t>& picture, int width, int height) {
        const uint64_t drawn = m_window.DrawnPictures();
        if (m_queue.DisplayRemoteVideo(picture.data(), width, height, ++m_timestamp) != 0) return false;
        return WaitFor([&] { return m_window.DrawnPictures() > drawn; });
    }

    // Screenshots until every probe shows its colour (the X server may take
    // a moment to show what was presented); reports the last mismatches.
    bool ScreenShows(const std::string& name, const std::vector<Probe>& probes, Screenshot* shot = nullptr) {
        std::string report;
        if (WaitForScreen(name, probes, /*match=*/true, shot, &report)) return true;
        ADD_FAILURE() << name << ":" << report;
        return false;
    }

    // Screenshots until no probe shows its colour any more.
    bool ScreenLost(const std::string& name, const std::vector<Probe>& probes) {
        std::string report;
        if (WaitForScreen(name, probes, /*match=*/false, nullptr, &report)) return true;
        ADD_FAILURE() << name << ": still on the screen";
        return false;
    }

    bool WaitForScreen(const std::string& name, const std::vector<Probe>& probes, bool match, Screenshot* shot,
                       std::string* report) {
        Screenshot local;
        Screenshot& s = shot ? *shot : local;
        for (int attempt = 0; attempt < 30; ++attempt) {
            std::string error;
            if (!s.Take(s_server->Display(), m_dir.File(name + ".png"), &error)) {
                *report = error;
                SleepMs(100);
                continue;
            }
            report->clear();
            bool allAsAsked = true;
            for (const Probe& p : probes) {
                const Rgb got = s.At(p.x, p.y);
                if (Near(got, p.colour) != match) {
                    allAsAsked = false;
                    *report += " (" + std::to_string(p.x) + "," + std::to_string(p.y) + ") is " + Show(got) +
                               (match ? " not " : " still ") + Show(p.colour) + ";";
                }
            }
            if (allAsAsked) break;
            SleepMs(100);
        }
        KeepShot(name);
        return report->empty();
    }

    // KV_PRESENT_SHOTS=<dir> keeps the screenshots for a person to look at.
    void KeepShot(const std::string& name) {
        if (const char* dir = std::getenv("KV_PRESENT_SHOTS")) {
            const std::string copy = std::string("cp '") + m_dir.File(name + ".png") + "' '" + dir + "/'";
            if (std::system(copy.c_str()) != 0) std::fprintf(stderr, "could not keep %s\n", name.c_str());
        }
    }

    // Probes at the centres of the four quadrants of a picture drawn in
    // `rect`, and near its bottom corners (the last lines of the picture).
    static std::vector<Probe> QuadrantProbes(const KvRect& rect, const Rgb (&colours)[4]) {
        std::vector<Probe> probes;
        const int left = rect.x + rect.w / 4, right = rect.x + rect.w * 3 / 4;
        const int top = rect.y + rect.h / 4, bottom = rect.y + rect.h * 3 / 4;
        probes.push_back({left, top, colours[0]});
        probes.push_back({right, top, colours[1]});
        probes.push_back({left, bottom, colours[2]});
        probes.push_back({right, bottom, colours[3]});
        probes.push_back({rect.x + 4, rect.y + rect.h - 5, colours[2]});
        probes.push_back({rect.x + rect.w - 5, rect.y + rect.h - 5, colours[3]});
        probes.push_back({rect.x + rect.w - 5, rect.y + 4, colours[1]});
        return probes;
    }

    // The X window behind the mirror window, asked on the UI thread.
    unsigned long X11WindowOfMirror() {
        std::promise<unsigned long> answer;
        auto future = answer.get_future();
        m_loop.Post([&] { answer.set_value(kv::X11WindowOfSdlWindow(m_window.WindowId())); });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
        return future.get();
    }

    static kv::XvfbServer* s_server;
    static std::string* s_skipReason;
    static std::string s_reason;

    kv::TempDir m_dir;
    CUiLoop m_loop;
    CMirrorPictureQueue m_queue;
    CMirrorWindow m_window;
    std::atomic<int> m_stops{0};
    uint64_t m_timestamp = 0;
};

kv::XvfbServer* presentMirrorWindow::s_server = nullptr;
std::string* presentMirrorWindow::s_skipReason = nullptr;
std::string presentMirrorWindow::s_reason;

TEST_F(presentMirrorWindow, PicturesAreLetterboxedWholeAndInColour) {
    const Yuv colours[4] = {kRed, kGreen, kBlue, kWhite};
    const Rgb rgb[4] = {kRedRgb, kGreenRgb, kBlueRgb, kWhiteRgb};
    const Yuv turned[4] = {kWhite, kBlue, kGreen, kRed};
    const Rgb turnedRgb[4] = {kWhiteRgb, kBlueRgb, kGreenRgb, kRedRgb};

    struct Case {
        const char* name;
        int width, height;
        bool turned;
        std::vector<Probe> bars;  // places outside the picture, black
    };
    const Case cases[] = {
        {"landscape_fills", 1280, 720, false, {}},
        {"portrait_pillarboxed", 720, 1280, false, {{650, 540, kBlackRgb}, {1266, 540, kBlackRgb},
                                                    {5, 1075, kBlackRgb}, {1915, 5, kBlackRgb}}},
        {"tall_phone_whole", 1080, 2340, false, {{705, 540, kBlackRgb}, {1215, 540, kBlackRgb}}},
        {"taller_phone_whole", 1440, 3200, false, {{711, 540, kBlackRgb}, {1209, 540, kBlackRgb}}},
        // The same size again, new content: the texture is reused.
        {"same_size_new_content", 1440, 3200, true, {{711, 540, kBlackRgb}, {1209, 540, kBlackRgb}}},
        {"back_to_landscape", 1280, 720, true, {}},
    };

    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto picture = QuadrantPicture(c.width, c.height, c.turned ? turned : colours);
            ASSERT_TRUE(Feed(picture, c.width, c.height));
            const KvRect rect = KvLetterboxRect(1920, 1080, static_cast<uint32_t>(c.width),
                                                static_cast<uint32_t>(c.height));
            std::vector<Probe> probes = QuadrantProbes(rect, c.turned ? turnedRgb : rgb);
            probes.insert(probes.end(), c.bars.begin(), c.bars.end());
            EXPECT_TRUE(ScreenShows(c.name, probes));
        }
    });
}

TEST_F(presentMirrorWindow, PortraitLandsAtTheLetterboxRectangle) {
    // The edges of a 720 x 1280 picture on 1920 x 1080: x 656, width 607.
    const Yuv colours[4] = {kWhite, kWhite, kWhite, kWhite};
    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        ASSERT_TRUE(Feed(QuadrantPicture(720, 1280, colours), 720, 1280));
        Screenshot shot;
        EXPECT_TRUE(ScreenShows("portrait_edges", {{656, 540, kWhiteRgb}, {1262, 540, kWhiteRgb}}, &shot));
        // Exactly where the picture starts and ends on a middle row.
        int first = -1, last = -1;
        for (int x = 0; x < shot.Width(); ++x) {
            if (Near(shot.At(x, 540), kWhiteRgb)) {
                if (first < 0) first = x;
                last = x;
            }
        }
        EXPECT_EQ(first, 656);
        EXPECT_EQ(last, 656 + 607 - 1);
    });
}

TEST_F(presentMirrorWindow, CaptionIsDrawnInTheTopLeftCorner) {
    std::string fallback;
    int index = 0;
    if (access(KV_CAPTION_FONT_FILE, R_OK) != 0 && !KvFindCaptionFallbackFont(&fallback, &index))
        GTEST_SKIP() << "no font for the caption";
    const Yuv blue[4] = {kBlue, kBlue, kBlue, kBlue};
    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        ASSERT_TRUE(Feed(QuadrantPicture(1280, 720, blue), 1280, 720));
        Screenshot shot;
        ASSERT_TRUE(ScreenShows("caption", {{960, 540, kBlueRgb}}, &shot));
        // White strokes on the picture inside the caption box 10,10,250,60,
        // and nothing white outside it.
        const KvRect box = KvCaptionRect(1920, 1080);
        int inside = 0, outside = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x) {
                const bool white = Near(shot.At(x, y), kWhiteRgb);
                const bool inBox = x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
                (inBox ? inside : outside) += white ? 1 : 0;
            }
        // Text, not a filled box: part of the box is white, part shows the picture.
        EXPECT_GT(inside, box.w * box.h / 20);
        EXPECT_LT(inside, box.w * box.h * 3 / 4);
        EXPECT_EQ(outside, 0);
    });
}

TEST_F(presentMirrorWindow, ClosingStopsOnceAndHidesAndShowBringsItBack) {
    const Yuv first[4] = {kRed, kGreen, kBlue, kWhite};
    const Rgb firstRgb[4] = {kRedRgb, kGreenRgb, kBlueRgb, kWhiteRgb};
    const Yuv second[4] = {kGreen, kGreen, kRed, kRed};
    const Rgb secondRgb[4] = {kGreenRgb, kGreenRgb, kRedRgb, kRedRgb};
    const KvRect full{0, 0, 1920, 1080};
    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        m_timestamp = 5000;
        ASSERT_TRUE(Feed(QuadrantPicture(1280, 720, first), 1280, 720));
        ASSERT_TRUE(ScreenShows("before_close", QuadrantProbes(full, firstRgb)));

        const unsigned long xWindow = X11WindowOfMirror();
        ASSERT_NE(xWindow, 0ul);
        ASSERT_TRUE(kv::SendDeleteWindow(s_server->Display(), xWindow));
        ASSERT_TRUE(WaitFor([&] { return m_stops.load() > 0 && m_window.IsHidden(); }));
        EXPECT_TRUE(ScreenLost("after_close", {{480, 270, kRedRgb}, {1440, 810, kWhiteRgb}}));

        // Closing ended the cast: shown again, the window is black, not the
        // last cast's picture, until a new one comes.
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        EXPECT_TRUE(ScreenShows("shown_again_black", QuadrantProbes(full, {kBlackRgb, kBlackRgb, kBlackRgb, kBlackRgb})));
        m_timestamp = 0;  // the next cast's time stamps start over
        ASSERT_TRUE(Feed(QuadrantPicture(1280, 720, second), 1280, 720));
        EXPECT_TRUE(ScreenShows("new_picture", QuadrantProbes(full, secondRgb)));

        // Hidden from another thread, as the protocol manager does.
        m_window.Hide();
        EXPECT_TRUE(WaitFor([&] { return m_window.IsHidden(); }));
    });
    EXPECT_EQ(m_stops.load(), 1);
}

// A new cast begins while the window shows the last one and while pictures
// of the last one still wait in the queue: the window turns black and draws
// none of them, then the new cast's first picture.
TEST_F(presentMirrorWindow, NewSessionShowsBlackNotThePreviousCast) {
    const Yuv red[4] = {kRed, kRed, kRed, kRed};
    const Yuv green[4] = {kGreen, kGreen, kGreen, kGreen};
    const Yuv blue[4] = {kBlue, kBlue, kBlue, kBlue};
    const Rgb black[4] = {kBlackRgb, kBlackRgb, kBlackRgb, kBlackRgb};
    const Rgb blueRgb[4] = {kBlueRgb, kBlueRgb, kBlueRgb, kBlueRgb};
    const KvRect full{0, 0, 1920, 1080};
    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        m_timestamp = 5000;
        ASSERT_TRUE(Feed(QuadrantPicture(1280, 720, red), 1280, 720));
        ASSERT_TRUE(ScreenShows("first_cast", {{960, 540, kRedRgb}}));

        // The last cast's next picture (a jitter buffer's tail) is queued
        // while the UI thread is busy; then the new cast begins.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding{false};
        m_loop.Post([&, released] {
            holding = true;
            released.wait();
        });
        ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
        const uint64_t drawn = m_window.DrawnPictures();
        const auto greenPicture = QuadrantPicture(1280, 720, green);
        ASSERT_EQ(m_queue.DisplayRemoteVideo(greenPicture.data(), 1280, 720, ++m_timestamp), 0);
        m_window.BeginSession();
        release.set_value();
        EXPECT_TRUE(ScreenShows("new_cast_black", QuadrantProbes(full, black)));
        EXPECT_TRUE(WaitFor([&] { return m_queue.GetDiscards().oldSession.load() == 1; }));
        EXPECT_EQ(m_window.DrawnPictures(), drawn);

        // The new cast's time stamps start over; its picture shows.
        m_timestamp = 0;
        ASSERT_TRUE(Feed(QuadrantPicture(1280, 720, blue), 1280, 720));
        EXPECT_TRUE(ScreenShows("new_cast_picture", QuadrantProbes(full, blueRgb)));
    });
}

TEST_F(presentMirrorWindow, NewestPictureWinsWhenSeveralWait) {
    // Pictures queued while the UI thread is busy: the newest one is drawn
    // and every pack comes back to the producer.
    const Yuv red[4] = {kRed, kRed, kRed, kRed};
    const Yuv green[4] = {kGreen, kGreen, kGreen, kGreen};
    const auto redPicture = QuadrantPicture(1280, 720, red);
    const auto greenPicture = QuadrantPicture(1280, 720, green);
    RunWithLoop([&] {
        m_window.Show();
        ASSERT_TRUE(WaitFor([&] { return !m_window.IsHidden(); }));
        // Hold the UI thread while the producer queues a run of pictures.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding{false};
        m_loop.Post([&, released] {
            holding = true;
            released.wait();
        });
        ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
        const uint64_t drawn = m_window.DrawnPictures();
        for (int i = 0; i < KV_PRESENT_PICTURE_PACKS - 1; ++i)
            ASSERT_EQ(m_queue.DisplayRemoteVideo(redPicture.data(), 1280, 720, ++m_timestamp), 0);
        ASSERT_EQ(m_queue.DisplayRemoteVideo(greenPicture.data(), 1280, 720, ++m_timestamp), 0);
        release.set_value();
        ASSERT_TRUE(WaitFor([&] { return m_window.DrawnPictures() > drawn; }));
        EXPECT_TRUE(ScreenShows("newest", {{480, 270, kGreenRgb}, {1440, 810, kGreenRgb}}));
        // All 24 packs are free again.
        for (int i = 0; i < KV_PRESENT_PICTURE_PACKS; ++i) {
            m_loop.Post([] {});  // keep the UI thread from drawing in between
        }
        int queued = 0;
        while (queued < KV_PRESENT_PICTURE_PACKS &&
               m_queue.DisplayRemoteVideo(redPicture.data(), 1280, 720, ++m_timestamp) == 0)
            ++queued;
        EXPECT_EQ(queued, KV_PRESENT_PICTURE_PACKS);
    });
}

}  // namespace

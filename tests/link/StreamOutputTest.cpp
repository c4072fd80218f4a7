// The stream output with its real queues and output threads: units in,
// frames out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KvAVProcessOutput.h"
#include "LogCapture.h"

namespace {

// Describes one unit for MakeUnit. Defaults make a whole frame in one unit: count 1, index 0, 100
// media bytes, marker 1. lengthSkew lets the buffer size and the declared length disagree.
struct Unit {
    uint32_t frame = 0;
    uint16_t count = 1;
    uint16_t index = 0;
    uint32_t mediaLen = 100;
    uint32_t pts = 0;
    uint32_t capture = 0;
    uint8_t stream = 0;
    uint8_t marker = 1;
    int32_t lengthSkew = 0;  // added to the unit length (a unit that lies about its size)
};

// Little-endian: the low byte comes first, so 0x01020304 is written as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Builds a 36-byte header followed by the media bytes. Length sits at offset 0, capture at 12, pts
// at 16 and frame at 20. Count and index are 16-bit little-endian at 24 and 26, then bytes 28 to
// 30. Example: mediaLen 100 with lengthSkew -10 gives a 126-byte buffer whose header still claims
// 100.
std::vector<uint8_t> MakeUnit(const Unit& u) {
    // A positive skew adds zero bytes after the media, which are left out of the declared length.
    // A negative skew is applied after filling, at the resize below.
    std::vector<uint8_t> b(36 + u.mediaLen + (u.lengthSkew > 0 ? u.lengthSkew : 0), 0);
    Put32(&b[0], u.mediaLen);
    Put32(&b[12], u.capture);
    Put32(&b[16], u.pts);
    Put32(&b[20], u.frame);
    b[24] = static_cast<uint8_t>(u.count);
    b[25] = static_cast<uint8_t>(u.count >> 8);
    b[26] = static_cast<uint8_t>(u.index);
    b[27] = static_cast<uint8_t>(u.index >> 8);
    b[28] = 2;
    b[29] = u.stream;
    b[30] = u.marker;
    // Each media byte is frame*7+index, truncated to 8 bits; frame 2, index 1 fills with 15.
    for (uint32_t k = 0; k < u.mediaLen; ++k) b[36 + k] = static_cast<uint8_t>(u.frame * 7 + u.index);
    if (u.lengthSkew < 0) b.resize(b.size() - static_cast<size_t>(-u.lengthSkew));
    return b;
}

// One record per sink callback. Audio records are always intact, gap-free and have outAtMs 0.
struct Frame {
    bool video;
    uint32_t len;
    uint32_t time;  // pts for video, capture time for audio
    bool intact;
    bool gap;
    uint32_t outAtMs;
};

// Callbacks may arrive on the output threads, so every access to frames takes the lock. Snapshot
// returns a copy made under it.
struct Sink : KvFrameOutSink {
    kv::Clock* clock = nullptr;
    std::mutex lock;
    std::vector<Frame> frames;  // guarded by lock
    void OnVideoFrameOut(int, std::span<const uint8_t> f, uint32_t pts, bool intact, bool gap) override {
        std::lock_guard<std::mutex> g(lock);
        // outAtMs stays 0 unless a test sets clock.
        frames.push_back({true, static_cast<uint32_t>(f.size()), pts, intact, gap, clock ? clock->NowMs() : 0});
    }
    void OnAudioFrameOut(int, std::span<const uint8_t> f, uint32_t captureMs) override {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({false, static_cast<uint32_t>(f.size()), captureMs, true, false, 0});
    }
    std::vector<Frame> Snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
};

// Polls every 5 ms for up to 1000 tries, roughly five seconds, then checks one last time. It
// returns false only if the condition never held.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Returns QueueVideo's own result; the tests treat 1 as accepted and 0 as refused.
int QueueVideo(CAVStreamOutput& out, const Unit& u) {
    auto b = MakeUnit(u);
    return out.QueueVideo(static_cast<int>(b.size()), b.data());
}

class StreamOutputTest : public ::testing::Test {
protected:
    Sink sink;
    // Members are built in declaration order, so sink exists before out and is destroyed after it.
    CAVStreamOutput out{sink};
    // Counts Run calls so that each end marker gets a new frame number: 1000, 1001, and so on.
    uint32_t m_runs = 0;
    void SetUp() override { ASSERT_EQ(1, out.Create(/*jitterMs=*/0)); }
    // Queues the units, then a marker frame, and waits until the marker came out.
    std::vector<Frame> Run(const std::vector<Unit>& units) {
        for (const auto& u : units) QueueVideo(out, u);
        // A frame number of its own each time, so that it always starts a frame.
        Unit end{.frame = 1000 + m_runs++, .mediaLen = 1, .pts = 999};
        QueueVideo(out, end);
        // Passes once the last frame out has pts 999, so the frames of the earlier units are
        // expected before the marker.
        EXPECT_TRUE(WaitFor([&] {
            auto f = sink.Snapshot();
            return !f.empty() && f.back().time == 999;
        }));
        auto f = sink.Snapshot();
        // Drops the marker so only the frames of the given units are returned.
        if (!f.empty()) f.pop_back();
        return f;
    }
};

TEST_F(StreamOutputTest, FragmentsJoinIntoFrames) {
    struct Case {
        const char* name;
        std::vector<Unit> units;
        std::vector<std::pair<uint32_t, bool>> expect;  // (length, intact)
    };
    // Units are in brace order frame, count, index, mediaLen, pts. For example, 900+900+300 gives
    // 2100 intact. With the middle unit lost, 900+300 gives 1200, not intact. A lone frame with
    // marker 0 produces nothing before the end marker.
    const std::vector<Case> cases = {
        {"all three", {{1, 3, 0, 900, 10}, {1, 3, 1, 900, 10}, {1, 3, 2, 300, 10}}, {{2100, true}}},
        {"middle lost", {{2, 3, 0, 900, 20}, {2, 3, 2, 300, 20}}, {{1200, false}}},
        {"first lost", {{3, 2, 1, 500, 30}, {4, 1, 0, 50, 40}}, {{500, false}, {50, true}}},
        {"marker 0", {{.frame = 5, .mediaLen = 80, .pts = 50, .marker = 0}}, {}},
    };
    for (const auto& c : cases) {
        {
            // Earlier cases and their end markers are still in the sink. Without clearing, the
            // size check would count them.
            std::lock_guard<std::mutex> g(sink.lock);
            sink.frames.clear();
        }
        auto frames = Run(c.units);
        ASSERT_EQ(c.expect.size(), frames.size()) << c.name;
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(c.expect[k].first, frames[k].len) << c.name;
            EXPECT_EQ(c.expect[k].second, frames[k].intact) << c.name;
        }
    }
}

TEST_F(StreamOutputTest, FirstFragmentsBeforeIndexZeroAreIgnored) {
    // On a fresh output, frame 1 carries only its index 1 and yields nothing. Only frame 2's 60
    // bytes come out, unlike the "first lost" case, which follows earlier frames.
    auto frames = Run({{1, 2, 1, 100, 10}, {2, 1, 0, 60, 20}});
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(60u, frames[0].len);
    EXPECT_TRUE(frames[0].intact);
    EXPECT_FALSE(frames[0].gap);  // nothing had been joined yet, so nothing is missing
}

TEST_F(StreamOutputTest, BadUnitsAreDroppedAndCounted) {
    kv::LogCapture log;
    // Twenty bytes are shorter than the 36-byte header.
    std::vector<uint8_t> tiny(20, 0);
    EXPECT_EQ(0, out.QueueVideo(static_cast<int>(tiny.size()), tiny.data()));
    EXPECT_EQ(0, QueueVideo(out, {.frame = 1, .stream = 1}));
    // 2013 media bytes plus the 36-byte header give the 2049 in the log line below.
    EXPECT_EQ(0, QueueVideo(out, {.frame = 1, .mediaLen = 2013}));
    EXPECT_EQ(1, log.Count("invalid video packet recv with index:1!"));
    EXPECT_EQ(1, log.Count("Invalid Nalu len:2049 with index:0 when call OnReciveVideoData!!"));
    // The three refused units above are each counted once.
    EXPECT_EQ(3u, out.GetStats().videoDropped.load());

    // A unit whose header claims more media than it carries reaches the
    // output thread and is refused there.
    auto frames = Run({{.frame = 1, .mediaLen = 100, .lengthSkew = -10}});
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(1, log.Count("invalid video:0 avpacket with dec len: 100, real len:90!"));
    EXPECT_EQ(1u, out.GetStats().videoBad.load());
}

TEST_F(StreamOutputTest, AudioUnitsComeOutWithTheirCaptureTime) {
    for (uint32_t k = 0; k < 3; ++k) {
        // Three audio units with capture 0, 23 and 46, and pts that differ from them. The output
        // must carry the capture time, and its length must equal mediaLen without the header.
        auto b = MakeUnit({.mediaLen = 200 + k, .pts = 1000 + 23 * k, .capture = 23 * k, .marker = 0});
        ASSERT_EQ(1, out.QueueAudio(static_cast<int>(b.size()), b.data()));
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Snapshot().size() == 3; }));
    auto frames = sink.Snapshot();
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_FALSE(frames[k].video);
        EXPECT_EQ(200 + k, frames[k].len);
        EXPECT_EQ(23 * k, frames[k].time);
    }
}

// A clock that stands still while its sleeps take real time: the jitter
// buffer never releases anything.
struct FrozenClock : kv::Clock {
    // A fixed value, so no time ever passes on this clock.
    uint32_t NowMs() override { return 5000; }
    void WallTime(int64_t* s, int* ms) override {
        *s = 0;
        *ms = 0;
    }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST(StreamOutputQueueTest, FullQueueRefusesWithWarning) {
    kv::LogCapture log;
    FrozenClock clock;
    Sink sink;
    CAVStreamOutput out(sink, &clock);
    // A 300 ms jitter with a frozen clock holds every unit in the queue.
    ASSERT_EQ(1, out.Create(300));
    int queued = 0;
    // Frame numbers from 1 upward make each unit its own frame. Exactly KV_VIDEO_RECV_PACKS are
    // expected to be taken; the five extra are refused.
    for (int k = 0; k < KV_VIDEO_RECV_PACKS + 5; ++k) queued += QueueVideo(out, {.frame = uint32_t(k + 1)});
    EXPECT_EQ(KV_VIDEO_RECV_PACKS, queued);
    EXPECT_EQ(5, log.Count("Empty pack is exhaust when call OnReciveVideoData for queue:0!"));
    out.Close();
    EXPECT_TRUE(sink.Snapshot().empty());
}

TEST(StreamOutputQueueTest, OutputThreadWaitsForTheBufferOnTheInjectedClock) {
    kv::FakeClock clock(100000);
    Sink sink;
    // With the clock set on the sink, outAtMs records fake time, not 0.
    sink.clock = &clock;
    CAVStreamOutput out(sink, &clock);
    ASSERT_EQ(1, out.Create(300));
    // Read before queueing so the measured age covers the whole wait.
    const uint32_t queuedAt = clock.NowMs();
    ASSERT_EQ(1, QueueVideo(out, {.frame = 1, .pts = 40}));
    ASSERT_TRUE(WaitFor([&] { return sink.Snapshot().size() == 1; }));
    out.Close();
    // The thread's own 2 ms sleeps move the fake time; the frame left only
    // once it had aged 240 ms on that clock.
    EXPECT_GE(sink.Snapshot()[0].outAtMs - queuedAt, 240u);
}

TEST(StreamOutputQueueTest, CloseEndsThreadsAndCanCreateAgain) {
    Sink sink;
    CAVStreamOutput out(sink);
    for (int round = 0; round < 3; ++round) {
        // Jitter 0, 100 and 200 in turn; Create must succeed again after every Close.
        ASSERT_EQ(1, out.Create(round * 100));
        QueueVideo(out, {.frame = 1});
        out.Close();
        EXPECT_FALSE(out.IsOpen());
    }
}

}  // namespace

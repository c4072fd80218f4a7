// End to end on 127.0.0.1: the sending half streams generated video and audio
// through a lossy seam (seeded loss in runs, duplication, reordering) to a
// terminal. Every video frame must come out whole, in order and undamaged,
// with FEC rebuilding and NACK retransmitting what the seam took; afterwards
// every pool is full and every thread is gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvAVSender.h"
#include "KvCommon.h"
#include "KvLog.h"
#include "KvTerminal.h"
#include "LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Threads that carry a name of their own (every worker of the link names
// itself; the main thread and the sanitizer's helper keep the program's).
std::vector<std::string> NamedThreads() {
    auto comm = [](const std::string& path) {
        std::string name;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof(buf), f)) name = buf;
            std::fclose(f);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    };
    const std::string self = comm("/proc/self/comm");
    std::vector<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string name = comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (name != self) names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A 1280x720 sequence parameter set (baseline), then an IDR slice header.
const Bytes kSps720 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xf4, 0x02, 0x80, 0x2d, 0xc0};

// Frame k of the generated stream: a key frame (SPS + IDR) every 30 frames,
// other frames a non-IDR slice; sizes from 1 to 23 fragments.
Bytes MakeFrame(uint32_t k, KvRandom& rnd) {
    const bool key = k % 30 == 0;
    const size_t size = key ? 20000 + rnd.Next() % 600 : 700 + rnd.Next() % 7000;
    Bytes f;
    if (key) {
        f = kSps720;
        f.insert(f.end(), {0, 0, 0, 1, 0x65});
    } else {
        f = {0, 0, 0, 1, 0x41};
    }
    for (int b = 0; b < 4; ++b) f.push_back(static_cast<uint8_t>(k >> (8 * b)));  // the frame's number
    while (f.size() < size) f.push_back(static_cast<uint8_t>(k * 13 + f.size() * 7 + (f.size() >> 9)));
    return f;
}

// The number MakeFrame put behind the first slice's NAL header.
uint32_t FrameNumber(const Bytes& f) {
    const size_t at = f.size() > 4 && f[4] == 0x67 ? kSps720.size() + 5 : 5;
    if (f.size() < at + 4) return UINT32_MAX;
    return uint32_t{f[at]} | (uint32_t{f[at + 1]} << 8) | (uint32_t{f[at + 2]} << 16) | (uint32_t{f[at + 3]} << 24);
}

Bytes MakeAudio(uint32_t k) {
    Bytes a(180 + k % 40);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(k + i * 3);
    return a;
}

struct Received {
    std::mutex lock;
    std::vector<Bytes> video;  // guarded by lock
    std::vector<int> damaged;
    std::vector<Bytes> audio;
};

struct App : CKvTermCmdIFace {
    Received* r;
    explicit App(Received* rec) : r(rec) {}
    void OnRemoteVideo(int, const uint8_t* frame, int length, uint32_t, int, int, int damaged, int) override {
        std::lock_guard<std::mutex> g(r->lock);
        r->video.emplace_back(frame, frame + length);
        r->damaged.push_back(damaged);
    }
    void OnRemoteAudio(int, const uint8_t* frame, int length, uint32_t, int, int, int) override {
        std::lock_guard<std::mutex> g(r->lock);
        r->audio.emplace_back(frame, frame + length);
    }
};

struct SeamCase {
    const char* name;
    KvImpairment impairment;
    // Every frame must come out whole; otherwise frames may be lost to runs
    // that outlast parity and retransmission, but each one flagged undamaged
    // must be whole, and they must keep their order.
    bool everyFrameWhole;
};

class LoopbackTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(LoopbackTest, EveryFrameWholeAndInOrder) {
    const SeamCase& c = GetParam();
    kv::LogCapture log;
    const std::vector<std::string> threadsBefore = NamedThreads();
    constexpr uint32_t kFrames = 600;
    constexpr uint32_t kFrameSpacingMs = 8;
    const uint16_t port = static_cast<uint16_t>(40000 + (getpid() % 2000) * 4);

    Received rec;
    App app(&rec);
    auto term = std::make_unique<CKvTerminal>(&app);
    term->IFace_SetTransParams(/*jitterMs=*/100, /*nackOn=*/1);
    ASSERT_EQ(0, term->IFace_OnlineUser("127.0.0.1", port));

    std::atomic<int> keyRequests{0};
    auto sender = std::make_unique<CKvAVSender>();
    sender->SetKeyFrameRequestFunc([](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &keyRequests);
    KvSenderOptions opt;
    opt.peerIp = "127.0.0.1";
    opt.peerPort = port;
    opt.localIp = "127.0.0.1";
    opt.fecRatio = 30;
    opt.fecGroupSize = 28;
    opt.impairment = c.impairment;
    ASSERT_EQ(1, sender->Open(opt));
    // Both ends' workers are up and have named themselves (8 receiving, 6
    // sending), so the check at the end can see them.
    for (int i = 0; i < 200 && NamedThreads().size() < threadsBefore.size() + 14; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threadsBefore.size() + 14, NamedThreads().size());

    KvRandom rnd;
    rnd.Seed(7);
    std::vector<Bytes> frames;
    const auto start = std::chrono::steady_clock::now();
    auto received = [&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.video.size();
    };
    // The stream goes on after the counted frames until they are all out
    // (a stream that stops leaves its last FEC group open), within a bound.
    for (uint32_t k = 0; k < 3000; ++k) {
        if (k >= kFrames && received() >= kFrames) break;
        Bytes f = MakeFrame(k, rnd);
        const uint32_t pts = k * kFrameSpacingMs;
        ASSERT_EQ(1, sender->SendVideoFrame(f.data(), static_cast<int>(f.size()), pts));
        if (k < kFrames) frames.push_back(std::move(f));
        if (k % 2 == 0) {
            Bytes a = MakeAudio(k / 2);
            sender->SendAudioFrame(a.data(), static_cast<int>(a.size()), pts);
        }
        std::this_thread::sleep_for(start + std::chrono::milliseconds(kFrameSpacingMs * (k + 1)) - std::chrono::steady_clock::now());
    }

    const auto& st = sender->GetStats();
    CKvRTPSliceCommn& video = term->Avcom().VideoChannel();
    const uint64_t rebuilt = video.PacketsRebuilt();
    const uint32_t requested = video.GetRequested();
    const uint32_t recovered = video.GetRequestSuccesses();
    const uint64_t resent = st.retransmitted.load();

    term->IFace_OfflineUser();
    sender->Close();

    std::lock_guard<std::mutex> g(rec.lock);
    size_t damaged = 0;
    for (int d : rec.damaged) damaged += d != 0;
    std::printf("loopback %s: video frames sent %u, received %zu, damaged %zu; audio frames sent %llu, received %zu\n",
                c.name, kFrames, rec.video.size(), damaged, static_cast<unsigned long long>(st.audioFrames.load()),
                rec.audio.size());
    std::printf("loopback %s: datagrams %llu, %llu after the clean start, of those lost %llu (%.1f %%), "
                "duplicated %llu, reordered %llu\n",
                c.name, static_cast<unsigned long long>(st.datagrams.load()),
                static_cast<unsigned long long>(st.impaired.load()), static_cast<unsigned long long>(st.dropped.load()),
                100.0 * static_cast<double>(st.dropped.load()) / static_cast<double>(st.impaired.load()),
                static_cast<unsigned long long>(st.duplicated.load()),
                static_cast<unsigned long long>(st.reordered.load()));
    std::printf("loopback %s: FEC rebuilt %llu packets; NACK requested %u packets, %u came back; sender resent %llu; "
                "key-frame requests %d\n",
                c.name, static_cast<unsigned long long>(rebuilt), requested, recovered,
                static_cast<unsigned long long>(resent), keyRequests.load());

    if (damaged) {  // what the link said about the trouble
        for (const auto& e : log.Entries())
            if (e.level >= KV_LOG_LEVEL_INFO || e.text.find("nack") != std::string::npos ||
                e.text.find("Lost seq") != std::string::npos)
                std::printf("  log %d: %s\n", e.level, e.text.c_str());
    }
    if (c.everyFrameWhole) {
        ASSERT_GE(rec.video.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(frames[k], rec.video[k]) << "frame " << k;
            EXPECT_EQ(0, rec.damaged[k]) << "frame " << k;
        }
    } else {
        size_t whole = 0;
        int64_t last = -1;
        for (size_t j = 0; j < rec.video.size(); ++j) {
            if (rec.damaged[j]) continue;
            const uint32_t n = FrameNumber(rec.video[j]);
            if (n >= frames.size()) break;  // the stream's tail
            EXPECT_GT(int64_t{n}, last) << "frame " << n << " out of order";
            EXPECT_EQ(frames[n], rec.video[j]) << "frame " << n << " flagged undamaged but not whole";
            last = n;
            ++whole;
        }
        EXPECT_GE(whole, frames.size() * 95 / 100);
    }
    // Audio has no retransmission: a run of losses longer than its parity
    // takes frames away, but what comes out is whole and in order.
    uint32_t next = 0;
    for (const Bytes& a : rec.audio) {
        while (next < st.audioFrames.load() && MakeAudio(next) != a) ++next;
        EXPECT_LT(next, st.audioFrames.load()) << "audio frame out of order or changed";
        ++next;
    }
    // The seam really took a share near the one asked for (the bound is wide:
    // which datagrams draw depends on how the sending threads interleave).
    EXPECT_GE(static_cast<double>(st.dropped.load()), 0.03 * static_cast<double>(st.impaired.load()));
    EXPECT_GT(rebuilt, 0u);
    EXPECT_GT(resent, 0u);
    EXPECT_GT(recovered, 0u);

    // Every buffer went back to its pool before the pools were freed.
    CKvAVCommn& rx = term->Avcom();
    for (const CKvRTPSliceCommn* ch : {&rx.AudioChannel(), &rx.VideoChannel(), &rx.VideoNackChannel(),
                                       &sender->Avcom().AudioChannel(), &sender->Avcom().VideoChannel(),
                                       &sender->Avcom().VideoNackChannel()})
        EXPECT_EQ(0u, ch->PoolBuffersMissingAtClose()) << ch->ChannelName();
    sender.reset();
    term.reset();
    EXPECT_EQ(threadsBefore, NamedThreads());
}

}  // namespace

// Both streams start clean for 1000 datagrams, so that they judge a stream
// in its steady state.
INSTANTIATE_TEST_SUITE_P(
    Seams, LoopbackTest,
    ::testing::Values(
        // 5 % of the datagrams lost one by one, 2 % duplicated, 3 % swapped
        // with the next one: FEC rebuilds what is lost, retransmission fills
        // what FEC cannot, and every frame comes out whole.
        SeamCase{"RandomLoss", {.lossPct = 5, .burst = 1, .dupPct = 2, .reorderPct = 3, .seed = 611, .cleanStart = 1000},
                 true},
        // About 5 % lost in runs of 1 to 10: runs longer than a group's
        // parity are asked for again and retransmitted; a run that also
        // takes the retransmissions costs frames, which are flagged.
        SeamCase{"BurstLoss",
                 {.lossPct = 0.9, .burst = 10, .dupPct = 2, .reorderPct = 3, .seed = 612, .cleanStart = 1000},
                 false}),
    [](const ::testing::TestParamInfo<SeamCase>& info) { return std::string(info.param.name); });

namespace {

// A key-frame request of the receiver crosses the request socket and reaches
// the sender's callback; a repeat within a second does not go out.
TEST(LoopbackKeyFrameTest, ReceiverRequestReachesTheSender) {
    const uint16_t port = static_cast<uint16_t>(36000 + (getpid() % 1000) * 4);
    Received rec;
    App app(&rec);
    CKvTerminal term(&app);
    term.IFace_SetTransParams(0, 1);
    ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", port));
    std::atomic<int> keyRequests{0};
    CKvAVSender sender;
    sender.SetKeyFrameRequestFunc([](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &keyRequests);
    KvSenderOptions opt;
    opt.peerPort = port;
    opt.localIp = "127.0.0.1";
    ASSERT_EQ(1, sender.Open(opt));
    // The receiver can answer on the request socket once the sender's first
    // report there has shown it where the sender is.
    auto wait = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_TRUE(wait([&] { return term.Endpoint().PeerPort(KV_UDP_VIDEO_NACK) != 0; }));
    term.Avcom().SendKeyFrameRequest();
    term.Avcom().SendKeyFrameRequest();
    ASSERT_TRUE(wait([&] { return keyRequests.load() == 1; }));
    EXPECT_EQ(1u, term.Avcom().KeyFrameRequestsMade());
    EXPECT_EQ(3u, term.Avcom().RequestRecordsSent());  // one request, three copies
    sender.Close();
    term.IFace_OfflineUser();
    EXPECT_EQ(1, keyRequests.load());
}

}  // namespace

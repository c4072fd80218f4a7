// CMediaProcess: lifecycle, freeze on loss with real H.264, AAC to PCM
// blocks, the PCM accumulator, channel checks and down-recording.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <numeric>
#include <string>
#include <vector>

#include "KvAVSender.h"
#include "FreePort.h"
#include "KvMediaFixture.h"
#include "LogCapture.h"
#include "MediaProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kv::media::H264ClipOptions;

// A media process that keeps what leaves through its output hooks.
class CapturingProcess : public CMediaProcess {
public:
    struct Picture {
        int channel;
        int width;
        int height;
        uint32_t pts;
        Bytes i420;
    };
    struct Pcm {
        int channel;
        uint32_t pts;
        Bytes bytes;
    };

    using CMediaProcess::CMediaProcess;
    using CMediaProcess::OnPcmDecoded;
    // Closes in the derived destructor, while the lock and vectors the hooks write into still
    // exist.
    ~CapturingProcess() override { Close(); }

    void OnVideoDecoded(int channel, const uint8_t* picture, int width, int height, uint32_t ptsMs,
                        int reserved) override {
        // Every picture must arrive with reserved 0.
        EXPECT_EQ(0, reserved);
        // The hooks and the test's readers take the same lock, since pictures can arrive from the
        // process's own threads while a test polls.
        std::lock_guard<std::mutex> guard(m_lock);
        // Copies a whole I420 picture; at 320x240 that is 115200 bytes.
        const size_t n = static_cast<size_t>(width) * height * 3 / 2;
        m_pictures.push_back({channel, width, height, ptsMs, Bytes(picture, picture + n)});
    }
    void OnAudioDecoded(int channel, const uint8_t* pcm, int length, uint32_t ptsMs) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pcm.push_back({channel, ptsMs, Bytes(pcm, pcm + length)});
    }

    // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pictures;
    }
    std::vector<Pcm> PcmBlocks() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pcm;
    }

    // Opens on a free loopback port (a few candidates are tried).
    bool CreateOnLoopback(uint32_t jitterMs = 300, int nack = 0) {
        // Up to 20 candidates are tried because a port reported free can be taken before Create
        // binds it. A result of 0 means no port was found and is skipped. m_port is set only on
        // success.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const uint16_t port = kv::test::FreeMediaPort();
            if (port != 0 && Create("127.0.0.1", port, jitterMs, nack)) {
                m_port = port;
                return true;
            }
        }
        return false;
    }
    uint16_t Port() const { return m_port; }

private:
    std::mutex m_lock;
    std::vector<Picture> m_pictures;  // guarded by m_lock
    std::vector<Pcm> m_pcm;           // guarded by m_lock
    uint16_t m_port = 0;
};

// Clips shared by the suite, made once.
struct Media {
    // The spans in units and adtsFrames point into h264 and adts, so those buffers must not be
    // reallocated or replaced once split.
    kv::media::TempDir dir;
    Bytes h264;                                   // 7 frames, key frame every 3: I P P I P P I
    std::vector<std::span<const uint8_t>> units;  // its access units
    Bytes reference;                              // the same, decoded by ffmpeg to I420
    Bytes adts;
    std::vector<std::span<const uint8_t>> adtsFrames;
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite; it is valid only while the suite
// runs.
Media* g_media = nullptr;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kPictureBytes = kWidth * kHeight * 3 / 2;

class MediaProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_media = new Media();
        H264ClipOptions o;
        o.width = kWidth;
        o.height = kHeight;
        o.frames = 7;
        o.gop = 3;
        const std::string clip = kv::media::MakeH264Clip(g_media->dir, "gop3.h264", o);
        // An ASSERT here only ends suite set-up; SetUp below checks the sizes again, so each test
        // then fails instead of running on missing clips.
        ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the H.264 clip";
        g_media->h264 = kv::media::ReadFileBytes(clip);
        g_media->units = kv::media::SplitAccessUnits(g_media->h264);
        g_media->reference = kv::media::DecodeToI420(g_media->dir, clip);
        const std::string adts = kv::media::MakeAdtsClip(g_media->dir, "tone.aac", 0.5);
        ASSERT_FALSE(adts.empty()) << "ffmpeg could not make the AAC clip";
        g_media->adts = kv::media::ReadFileBytes(adts);
        g_media->adtsFrames = kv::media::SplitAdtsFrames(g_media->adts);
    }
    static void TearDownTestSuite() {
        delete g_media;
        g_media = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(7u, g_media->units.size());
        ASSERT_EQ(7 * kPictureBytes, g_media->reference.size());
        ASSERT_GT(g_media->adtsFrames.size(), 10u);
    }

    static std::span<const uint8_t> Unit(size_t i) { return g_media->units[i]; }
    static Bytes ReferencePicture(size_t i) {
        const auto* p = g_media->reference.data() + i * kPictureBytes;
        return Bytes(p, p + kPictureBytes);
    }
    // The timestamp is i * 33 ms, so unit 3 is fed at 99 ms. Every unit is declared 320x240.
    static void FeedVideo(CMediaProcess& mp, int channel, size_t i, int damaged, int key) {
        const auto u = Unit(i);
        mp.OnRemoteVideo(channel, u.data(), static_cast<int>(u.size()), static_cast<uint32_t>(i * 33), kWidth,
                         kHeight, damaged, key);
    }
};

// ---- Lifecycle ----

TEST_F(MediaProcessTest, CreateLogsItsSettingsAndConfiguresTheLink) {
    kv::LogCapture log;
    CapturingProcess mp(1);
    EXPECT_TRUE(mp.IsClosed());
    ASSERT_TRUE(mp.CreateOnLoopback(250, 1));
    EXPECT_FALSE(mp.IsClosed());
    // Create(ip, port, jitterMs, nack) logs its settings once, including the jitter of 250 ms and
    // Nack 1 passed here.
    EXPECT_EQ(1, log.Count("MediaProcess create with VideoQuality:faster JittBuff:250 Fec:fix RedunRatio:30 "
                           "Group:28 Nack:1"));
    EXPECT_EQ(1, log.Count("IFace_OnlineUser success with type:2  Local ip:127.0.0.1 port:" +
                           std::to_string(mp.Port()) + "  Remote ip: port:0!"));
    EXPECT_TRUE(mp.Terminal().IsOnline());
    EXPECT_EQ(250u, mp.Terminal().JitterBufferMs());
    EXPECT_EQ(28, mp.Terminal().FecGroupSize());
    EXPECT_EQ(33, mp.Terminal().VideoFrameIntervalMs());
    EXPECT_EQ(mp.Port() + 2, mp.Terminal().Endpoint().LocalPort(KV_UDP_VIDEO));
    mp.Close();
    EXPECT_TRUE(mp.IsClosed());
    EXPECT_FALSE(mp.Terminal().IsOnline());
}

TEST_F(MediaProcessTest, SecondCreateFailsAndChangesNothing) {
    kv::media::TempDir dir;
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    ASSERT_TRUE(mp.StartDownRecord(dir.File("rec.ts").c_str()));
    FeedVideo(mp, 0, 0, /*damaged=*/0, /*key=*/1);
    // With freeze enabled, a damaged non-key frame stops decoding on its channel.
    FeedVideo(mp, 0, 1, /*damaged=*/1, /*key=*/0);  // channel 0 now frozen
    ASSERT_FALSE(mp.IsDecodeEnabled(0));

    kv::LogCapture log;
    // Refused only because the process is already open; it uses another port so that a clash on
    // the port is not what fails it.
    EXPECT_FALSE(mp.Create("127.0.0.1", static_cast<uint16_t>(mp.Port() + 40), 300, 0));
    EXPECT_EQ(1, log.Count("MediaProcess create failed, should close:0 first!"));
    EXPECT_EQ(0, log.CountContaining("MediaProcess create with"));
    EXPECT_FALSE(mp.IsClosed());
    EXPECT_TRUE(mp.IsDownRecording(0));
    EXPECT_FALSE(mp.IsDecodeEnabled(0));
    // Still bound to the first Create's port, showing the refused call did not rebind the link.
    EXPECT_EQ(mp.Port(), mp.Terminal().Endpoint().LocalPort(KV_UDP_AUDIO));
    // Decoding goes on as before.
    FeedVideo(mp, 0, 3, /*damaged=*/0, /*key=*/1);
    // Unit 3 is an intact key frame, so channel 0 resumes: units 0 and 3 give 2 pictures.
    EXPECT_EQ(2u, mp.Pictures().size());
}

TEST_F(MediaProcessTest, CloseTwiceIsHarmlessAndCreateWorksAgain) {
    CapturingProcess mp(0);
    mp.Close();  // never opened
    ASSERT_TRUE(mp.CreateOnLoopback());
    const uint16_t port = mp.Port();
    mp.Close();
    mp.Close();
    EXPECT_TRUE(mp.IsClosed());
    // Closed: nothing is decoded, nothing breaks.
    FeedVideo(mp, 0, 0, 0, 1);
    EXPECT_TRUE(mp.Pictures().empty());
    // The same port is free again and the decoders are new.
    ASSERT_TRUE(mp.Create("127.0.0.1", port, 300, 0));
    FeedVideo(mp, 0, 0, 0, 1);
    EXPECT_EQ(1u, mp.Pictures().size());
}

TEST_F(MediaProcessTest, FailedCreateLeavesNothingOpen) {
    kv::LogCapture log;
    CapturingProcess mp(1);
    // Port 0 is refused, with LastFailure giving "no media port". The process stays closed, so the
    // feeds below produce nothing and a later Create is allowed.
    EXPECT_FALSE(mp.Create("127.0.0.1", 0, 300, 0));
    EXPECT_EQ(1, log.Count("IFace_OnlineUser failed with type:2  Local ip:127.0.0.1 port:0  Remote ip: port:0!"));
    EXPECT_STREQ("no media port", mp.LastFailure().text);
    EXPECT_TRUE(mp.IsClosed());
    FeedVideo(mp, 0, 0, 0, 1);
    const auto frame = g_media->adtsFrames[0];
    mp.OnRemoteAudio(0, frame.data(), static_cast<int>(frame.size()), 5, 0, 0, 0);
    EXPECT_TRUE(mp.Pictures().empty());
    EXPECT_TRUE(mp.PcmBlocks().empty());
    // A later Create is not refused as "should close first".
    ASSERT_TRUE(mp.CreateOnLoopback());
    EXPECT_EQ(0, log.CountContaining("should close"));
}

TEST_F(MediaProcessTest, FailedCreateSaysWhy) {
    kv::LogCapture log;
    const uint16_t port = kv::test::FreeMediaPort();
    ASSERT_NE(0, port);
    {
        // An address this machine does not have: the deepest failure, the
        // bind, names the port, the address and the system's reason.
        CapturingProcess mp(1);
        EXPECT_FALSE(mp.Create("203.0.113.9", port, 300, 0));
        // The failure's code is the errno of the failed bind, and its text includes strerror of
        // that errno.
        EXPECT_EQ(EADDRNOTAVAIL, mp.LastFailure().code);
        EXPECT_EQ("cannot bind UDP port " + std::to_string(port) + " on 203.0.113.9: " + std::strerror(EADDRNOTAVAIL),
                  mp.LastFailure().text);
    }
    {
        // Open already; and a later good Create clears the reason.
        CapturingProcess mp(1);
        ASSERT_TRUE(mp.CreateOnLoopback());
        EXPECT_TRUE(mp.LastFailure().Empty());
        EXPECT_FALSE(mp.Create("127.0.0.1", port, 300, 0));
        EXPECT_STREQ("the media process is already open", mp.LastFailure().text);
    }
}

TEST_F(MediaProcessTest, TransportStatisticsWhileOfflineAreAllLost) {
    CapturingProcess mp(1);
    float v1 = 0, v2 = 0, a1 = 0, a2 = 0;
    // While offline every loss figure reads 100, meaning all lost.
    mp.GetTransStats(&v1, &v2, &a1, &a2);
    EXPECT_EQ(100.0f, v1);
    EXPECT_EQ(100.0f, v2);
    EXPECT_EQ(100.0f, a1);
    EXPECT_EQ(100.0f, a2);
    ASSERT_TRUE(mp.CreateOnLoopback());
    mp.GetTransStats(&v1, &v2, &a1, &a2);
    EXPECT_EQ(100.0f, v1);  // no report from a peer yet
    EXPECT_EQ(100.0f, a1);
}

// ---- Freeze on loss ----

struct FreezeCase {
    const char* name;
    // Passed to the CapturingProcess constructor: 1 enables freeze on damage, 0 disables it.
    int freeze;
    std::vector<size_t> decoded;  // units that must come out as pictures
};

class MediaProcessFreezeTest : public MediaProcessTest, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(MediaProcessFreezeTest, DamagedFramesWaitForAnIntactKeyFrame) {
    const FreezeCase& c = GetParam();
    CapturingProcess mp(c.freeze);
    ASSERT_TRUE(mp.CreateOnLoopback());
    // Units: 0 I, 1 P, 2 P, 3 I, 4 P, 5 P, 6 I.
    FeedVideo(mp, 1, 0, /*damaged=*/0, /*key=*/1);
    FeedVideo(mp, 1, 1, /*damaged=*/1, /*key=*/0);
    FeedVideo(mp, 1, 2, /*damaged=*/0, /*key=*/0);  // intact but not key
    FeedVideo(mp, 1, 3, /*damaged=*/1, /*key=*/1);  // a damaged key frame does not restart
    FeedVideo(mp, 1, 4, /*damaged=*/0, /*key=*/0);
    FeedVideo(mp, 1, 5, /*damaged=*/0, /*key=*/0);
    FeedVideo(mp, 1, 6, /*damaged=*/0, /*key=*/1);

    const auto pictures = mp.Pictures();
    ASSERT_EQ(c.decoded.size(), pictures.size());
    for (size_t k = 0; k < pictures.size(); ++k) {
        const size_t unit = c.decoded[k];
        SCOPED_TRACE("unit " + std::to_string(unit));
        EXPECT_EQ(1, pictures[k].channel);
        EXPECT_EQ(unit * 33, pictures[k].pts);
        EXPECT_EQ(kWidth, pictures[k].width);
        EXPECT_EQ(kHeight, pictures[k].height);
        EXPECT_TRUE(pictures[k].i420 == ReferencePicture(unit)) << "picture differs from ffmpeg's";
    }
    EXPECT_EQ(kWidth, mp.LastWidth(1));
    EXPECT_EQ(kHeight, mp.LastHeight(1));
    // Every unit that did not become a picture is counted as frozen: 7 minus the number decoded.
    EXPECT_EQ(7 - c.decoded.size(), mp.GetStats().videoFrozen.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaProcessFreezeTest,
                         ::testing::Values(FreezeCase{"FreezeOn", 1, {0, 6}},
                                           FreezeCase{"FreezeOff", 0, {0, 1, 2, 3, 4, 5, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Channel 2 freezes on its damaged unit 1 while channel 3 goes on. That gives 3 pictures: unit 0
// on each channel and unit 1 on channel 3.
TEST_F(MediaProcessTest, FreezeIsPerChannel) {
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    FeedVideo(mp, 2, 0, 0, 1);
    FeedVideo(mp, 3, 0, 0, 1);
    FeedVideo(mp, 2, 1, /*damaged=*/1, 0);
    FeedVideo(mp, 3, 1, /*damaged=*/0, 0);
    EXPECT_FALSE(mp.IsDecodeEnabled(2));
    EXPECT_TRUE(mp.IsDecodeEnabled(3));
    EXPECT_EQ(3u, mp.Pictures().size());
}

// ---- Audio ----

TEST_F(MediaProcessTest, AacFramesLeaveAsPcmBlocksWithTheirTimestamp) {
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    const auto& frames = g_media->adtsFrames;
    for (size_t i = 0; i < frames.size(); ++i)
        mp.OnRemoteAudio(2, frames[i].data(), static_cast<int>(frames[i].size()), static_cast<uint32_t>(1000 + i * 23),
                         0, 0, 0);
    const auto blocks = mp.PcmBlocks();
    ASSERT_EQ(frames.size(), blocks.size());  // one stereo frame, one 4096-byte block
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(2, blocks[i].channel);
        EXPECT_EQ(static_cast<size_t>(KV_MEDIA_PCM_BLOCK), blocks[i].bytes.size());
        EXPECT_EQ(1000 + i * 23, blocks[i].pts);
    }
    EXPECT_EQ(1000 + (frames.size() - 1) * 23, mp.LastAudioTimestamp(2));
    // A tone is not silence once the decoder has settled.
    const Bytes& last = blocks.back().bytes;
    // The bytes are summed as unsigned values, so any nonzero byte makes the sum nonzero.
    EXPECT_NE(0, std::accumulate(last.begin(), last.end(), 0));
}

// Frames lost on the way leave a step of more than one frame between the
// capture times of the frames that arrive; the decoder's concealment fills
// it, so every frame time has its block and the time stamps run on evenly.
TEST_F(MediaProcessTest, LostAudioFramesAreConcealed) {
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    const auto& frames = g_media->adtsFrames;
    ASSERT_GT(frames.size(), 16u);
    // 1024 samples at 44100 Hz last about 23.22 ms; integer division truncates, so frame 1 is at
    // 5023 and frame 2 at 5046.
    auto frameMs = [](size_t i) { return static_cast<uint32_t>(5000 + i * 1024 * 1000 / 44100); };
    // Frame 4 is lost alone and frames 9 to 11 as a run of three. Sixteen blocks must still come
    // out of the 12 frames that arrive, with 4 of them concealed.
    const std::set<size_t> lost = {4, 9, 10, 11};
    for (size_t i = 0; i < 16; ++i)
        if (!lost.count(i))
            mp.OnRemoteAudio(0, frames[i].data(), static_cast<int>(frames[i].size()), frameMs(i), 0, 0, 0);
    const auto blocks = mp.PcmBlocks();
    ASSERT_EQ(16u, blocks.size());
    EXPECT_EQ(lost.size(), mp.GetStats().audioConcealed.load());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(KV_MEDIA_PCM_BLOCK), blocks[i].bytes.size());
        EXPECT_NEAR(frameMs(i), blocks[i].pts, 1.0) << i;
    }
}

TEST(LostAudioFramesTest, StepsInWholeFrames) {
    // 23219 us is 1024 samples at 44100 Hz. The gap is rounded to the nearest whole number of
    // frames, and one is subtracted for the frame that arrived.
    constexpr uint32_t kFrameUs = 23219;
    struct Case {
        uint32_t last, now;
        uint32_t lost;
    };
    // For example, a 46 ms gap is 1.98 frames, which rounds to 2 and gives 1 lost. A 69 ms gap is
    // 2.97 frames, which gives 2 lost. 34 ms rounds to 1 frame and 35 ms to 2, so 1.5 frames
    // (about 34.8 ms) is the step. 600 ms is 25.8 frames, which rounds to 26 and gives 25 lost.
    // Across the wrap, 0xFFFFFFF0 to 0x1E is a 46 ms step, which gives 1 lost.
    const Case cases[] = {
        {1000, 1023, 0},  {1000, 1024, 0},  {1000, 1000, 0},  // next frame, or the same time again
        {1000, 1046, 1},  {1000, 1047, 1},  {1000, 1069, 2},  // one or two missing, ms truncation absorbed
        {1000, 1034, 0},  {1000, 1035, 1},                    // half a frame of jitter either way
        {1000, 999, 0},   {1000, 1601, 0},  {1000, 1600, 25}, // back: new stream; beyond 600 ms: a pause
        {0xFFFFFFF0u, 0x1Eu, 1},                              // across the 32-bit wrap
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.lost, KvMedia_LostAudioFrames(c.last, c.now, kFrameUs)) << c.last << " -> " << c.now;
    EXPECT_EQ(0u, KvMedia_LostAudioFrames(1000, 1100, 0)) << "no frame duration known yet";
}

// A stream with B-frames: the decoder holds pictures back until later units
// show their order. When the stream ends (its time stamps start over, or
// Close) those pictures come out too, so every unit gives its picture.
TEST_F(MediaProcessTest, DecoderIsDrainedWhenAStreamEnds) {
    H264ClipOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = 12;
    o.bframes = 2;
    o.preset = "medium";
    const std::string clip = kv::media::MakeH264Clip(g_media->dir, "bframes.h264", o);
    ASSERT_FALSE(clip.empty());
    const Bytes bytes = kv::media::ReadFileBytes(clip);
    const auto units = kv::media::SplitAccessUnits(bytes);
    ASSERT_EQ(12u, units.size());
    CapturingProcess mp(0);
    ASSERT_TRUE(mp.CreateOnLoopback());
    // Only the first unit of each feed is marked as a key frame. Timestamps are startMs + i * 33.
    auto feed = [&](uint32_t startMs) {
        for (size_t i = 0; i < units.size(); ++i)
            mp.OnRemoteVideo(0, units[i].data(), static_cast<int>(units[i].size()),
                             startMs + static_cast<uint32_t>(i * 33), kWidth, kHeight, 0, i == 0);
    };
    feed(1000);
    // held is how many of the 12 units produced no picture yet because the decoder is keeping them
    // for reordering.
    const size_t held = units.size() - mp.Pictures().size();
    ASSERT_GT(held, 0u) << "the clip must make the decoder hold pictures back";
    // The timestamps start again below the first stream's, which ends that stream, so its held
    // pictures come out while the second stream holds back its own.
    feed(0);  // a new stream: time stamps start over
    EXPECT_EQ(2 * units.size() - held, mp.Pictures().size());
    mp.Close();
    EXPECT_EQ(2 * units.size(), mp.Pictures().size());
    // Each of the two streams had held pictures drained, one at the restart and one at Close.
    EXPECT_EQ(2 * held, mp.GetStats().videoDrained.load());
    // The pictures of each stream are the clip's pictures, in display order.
    const Bytes reference = kv::media::DecodeToI420(g_media->dir, clip);
    ASSERT_EQ(units.size() * kPictureBytes, reference.size());
    const auto pictures = mp.Pictures();
    for (size_t i = 0; i < pictures.size(); ++i) {
        // Both streams are the same clip, so picture i must match reference picture i % 12 in
        // display order.
        const size_t k = i % units.size();
        EXPECT_TRUE(pictures[i].i420 == Bytes(reference.begin() + static_cast<long>(k * kPictureBytes),
                                              reference.begin() + static_cast<long>((k + 1) * kPictureBytes)))
            << "picture " << i;
    }
}

TEST_F(MediaProcessTest, HalfBlocksLeaveInPairsAndOverflowIsDropped) {
    kv::LogCapture log;
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    const auto frame = g_media->adtsFrames[0];
    // The PCM blocks pushed below take this frame's timestamp, 777.
    mp.OnRemoteAudio(1, frame.data(), static_cast<int>(frame.size()), 777, 0, 0, 0);  // sets the timestamp
    const size_t before = mp.PcmBlocks().size();

    Bytes a(2048), b(2048);
    std::iota(a.begin(), a.end(), uint8_t{1});
    std::iota(b.begin(), b.end(), uint8_t{100});
    // A 2048-byte half is kept back; the second half completes one 4096-byte block, a then b in
    // order.
    mp.OnPcmDecoded(1, a);
    EXPECT_EQ(before, mp.PcmBlocks().size());
    mp.OnPcmDecoded(1, b);
    auto blocks = mp.PcmBlocks();
    ASSERT_EQ(before + 1, blocks.size());
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_TRUE(joined == blocks.back().bytes);
    EXPECT_EQ(777u, blocks.back().pts);

    // 3000 kept; 5192 more would reach 8192: dropped with the log line.
    mp.OnPcmDecoded(1, Bytes(3000, 7));
    // 3000 + 5192 = 8192 is too much. The whole push is dropped and the 3000 bytes already held
    // stay.
    mp.OnPcmDecoded(1, Bytes(5192, 8));
    EXPECT_EQ(1, log.Count("invalid audio:1 frame len: 5192 from dec!\n"));
    EXPECT_EQ(1u, mp.GetStats().pcmDropped.load());
    EXPECT_EQ(before + 1, mp.PcmBlocks().size());
    // 5191 fits: the block that leaves is the kept 3000 and 1096 of the new.
    mp.OnPcmDecoded(1, Bytes(5191, 9));
    blocks = mp.PcmBlocks();
    ASSERT_EQ(before + 2, blocks.size());
    EXPECT_EQ(Bytes(3000, 7), Bytes(blocks.back().bytes.begin(), blocks.back().bytes.begin() + 3000));
    EXPECT_EQ(Bytes(1096, 9), Bytes(blocks.back().bytes.begin() + 3000, blocks.back().bytes.end()));
}

// ---- Channels out of range ----

class MediaProcessChannelTest : public MediaProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(MediaProcessChannelTest, FramesForUnknownChannelsAreDroppedEvenWhileRecording) {
    const int channel = GetParam();
    kv::media::TempDir dir;
    kv::LogCapture log;
    CapturingProcess mp(0);
    ASSERT_TRUE(mp.CreateOnLoopback());
    ASSERT_TRUE(mp.StartDownRecord(dir.File("rec.ts").c_str()));
    FeedVideo(mp, channel, 0, 0, 1);
    const auto frame = g_media->adtsFrames[0];
    mp.OnRemoteAudio(channel, frame.data(), static_cast<int>(frame.size()), 5, 0, 0, 0);
    // Each dropped frame logs one line naming its channel and counts once in invalidChannel.
    EXPECT_EQ(1, log.Count("invalid video:" + std::to_string(channel) + " packet recv!\n"));
    EXPECT_EQ(1, log.Count("invalid audio:" + std::to_string(channel) + " packet recv!\n"));
    EXPECT_TRUE(mp.Pictures().empty());
    EXPECT_TRUE(mp.PcmBlocks().empty());
    // Recording is checked before any packet is written for the bad channel, so the recorder gets
    // nothing.
    EXPECT_EQ(0u, mp.DownRecorder(0).GetPacketCount());
    EXPECT_EQ(2u, mp.GetStats().invalidChannel.load());
    // The same unit on channel 0 is recorded and decoded.
    FeedVideo(mp, 0, 0, 0, 1);
    EXPECT_GT(mp.DownRecorder(0).GetPacketCount(), 0u);
    EXPECT_EQ(1u, mp.Pictures().size());
}

INSTANTIATE_TEST_SUITE_P(Channels, MediaProcessChannelTest, ::testing::Values(6, 7, 255, -1));

// ---- Down-recording ----

TEST_F(MediaProcessTest, RecordingOfChannelZeroIsAReadableTransportStream) {
    kv::media::TempDir dir;
    const std::string path = dir.File("down.ts");
    kv::LogCapture log;
    CapturingProcess mp(1);
    ASSERT_TRUE(mp.CreateOnLoopback());
    ASSERT_TRUE(mp.StartDownRecord(path.c_str()));
    EXPECT_EQ(1, log.Count("Create down TS MUX:" + path + " success!\n"));
    size_t audio = 0;
    for (size_t i = 0; i < g_media->units.size(); ++i) {
        FeedVideo(mp, 0, i, 0, 0);
        // The same units also go to channel 1; the ffprobe packet count of 7 below shows they are
        // not written to the file.
        FeedVideo(mp, 1, i, 0, 0);  // only channel 0 is recorded
        for (; audio < g_media->adtsFrames.size() && audio * 23 <= i * 33; ++audio) {
            const auto f = g_media->adtsFrames[audio];
            mp.OnRemoteAudio(0, f.data(), static_cast<int>(f.size()), static_cast<uint32_t>(audio * 23), 0, 0, 0);
        }
    }
    mp.StopDownRecord();
    EXPECT_FALSE(mp.IsDownRecording(0));
    const uint32_t packets = mp.DownRecorder(0).GetPacketCount();
    // Once StopDownRecord has returned, further frames do not reach the recorder.
    FeedVideo(mp, 0, 0, 0, 1);  // after the stop: not recorded
    EXPECT_EQ(packets, mp.DownRecorder(0).GetPacketCount());
    mp.Close();

    const Bytes ts = kv::media::ReadFileBytes(path);
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(0u, ts.size() % 188);
    // The file is exactly the counted packets, 188 bytes each.
    EXPECT_EQ(packets * 188u, ts.size());
    int status = -1;
    const std::string streams = kv::media::RunCommandOutput(
        "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("aac")) << streams;
    const std::string frames = kv::media::RunCommandOutput(
        "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
            path + "'",
        &status);
    // Only the first line of ffprobe's output is compared.
    EXPECT_EQ("7", frames.substr(0, frames.find_first_of("\r\n"))) << frames;
}

TEST_F(MediaProcessTest, RecordingThatCannotOpenIsReported) {
    kv::LogCapture log;
    CapturingProcess mp(1);
    // The path is refused even though Create was never called.
    EXPECT_FALSE(mp.StartDownRecord("/nonexistent-dir/x.ts"));
    EXPECT_EQ(1, log.Count("Create down TS MUX:/nonexistent-dir/x.ts failed\n"));
    EXPECT_FALSE(mp.IsDownRecording(0));
}

// ---- Through the link ----

// A sender on loopback streams the clip and the tone; the terminal hands the
// frames to the media process, which decodes them exactly as ffmpeg does.
TEST_F(MediaProcessTest, PicturesAndSoundArriveThroughTheLink) {
    CapturingProcess mp(1);
    // jitterMs 0 and nack 1, the same figures the kvrecv test uses on its command line.
    ASSERT_TRUE(mp.CreateOnLoopback(/*jitterMs=*/0, /*nack=*/1));
    CKvAVSender sender;
    KvSenderOptions opt;
    opt.peerIp = "127.0.0.1";
    opt.peerPort = mp.Port();
    opt.localIp = "127.0.0.1";
    ASSERT_EQ(1, sender.Open(opt));

    const auto& frames = g_media->adtsFrames;
    size_t audio = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < g_media->units.size(); ++i) {
        const auto u = Unit(i);
        ASSERT_EQ(1, sender.SendVideoFrame(u.data(), static_cast<int>(u.size()), static_cast<uint32_t>(i * 33)));
        for (; audio < frames.size() && audio * 23 <= i * 33; ++audio)
            ASSERT_EQ(1, sender.SendAudioFrame(frames[audio].data(), static_cast<int>(frames[audio].size()),
                                               static_cast<uint32_t>(audio * 23)));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
    }
    // Bounded wait for the output threads to catch up.
    for (int i = 0; i < 500 && (mp.Pictures().size() < 7 || mp.PcmBlocks().size() < audio); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender.Close();
    mp.Close();

    const auto pictures = mp.Pictures();
    ASSERT_EQ(7u, pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(0, pictures[i].channel);
        EXPECT_EQ(i * 33, pictures[i].pts);
        EXPECT_TRUE(pictures[i].i420 == ReferencePicture(i)) << "picture " << i << " differs from ffmpeg's";
    }
    const auto blocks = mp.PcmBlocks();
    ASSERT_EQ(audio, blocks.size());
    // Audio timestamps pass through unchanged, 23 ms apart as sent.
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(i * 23, blocks[i].pts);
    EXPECT_EQ(0u, mp.GetStats().videoFrozen.load());
}

// ---- PCM accumulator alone ----

struct PcmStep {
    size_t length;
    // The result expected from the push of length bytes.
    KvPcmAccumulator::Result result;
};
struct PcmCase {
    const char* name;
    std::vector<PcmStep> steps;
    // The expected number of bytes still held after all steps.
    int fillAfter;
};

class PcmAccumulatorTest : public ::testing::TestWithParam<PcmCase> {};

// Every byte that is kept leaves in order, in whole 4096-byte blocks; a
// whole block passes at once; what is dropped never appears.
TEST_P(PcmAccumulatorTest, BlocksLeaveInOrder) {
    using R = KvPcmAccumulator::Result;
    const PcmCase& c = GetParam();
    uint8_t storage[KV_MEDIA_PCM_CAPACITY + 16];
    std::memset(storage, 0xEE, sizeof(storage));
    KvPcmAccumulator acc;
    acc.Attach(storage, KV_MEDIA_PCM_CAPACITY);

    // kept models everything the accumulator took in, and nextKept is how much of it has left in
    // blocks; the rest must equal the buffer's contents.
    Bytes kept;  // bytes taken into the buffer, in order
    std::vector<Bytes> emitted;
    size_t nextKept = 0;
    uint8_t seed = 1;
    for (const PcmStep& step : c.steps) {
        Bytes in(step.length);
        // A running counter, wrapping at 256, makes each byte's position in the stream visible in
        // the output.
        for (auto& v : in) v = seed++;
        emitted.clear();
        const R r = acc.Push(in, [&](std::span<const uint8_t> b) { emitted.emplace_back(b.begin(), b.end()); });
        SCOPED_TRACE("push of " + std::to_string(step.length));
        EXPECT_EQ(step.result, r);
        switch (r) {
            // A passed-through push leaves as is, without touching the bytes held;
            // WholeBlockPassesPendingHalf shows the held 2048 still waiting for its partner.
            case R::PassedThrough:
                ASSERT_EQ(1u, emitted.size());
                EXPECT_EQ(in, emitted[0]);
                break;
            case R::Dropped:
            case R::Appended:
                EXPECT_TRUE(emitted.empty());
                if (r == R::Appended) kept.insert(kept.end(), in.begin(), in.end());
                break;
            case R::Emitted:
                kept.insert(kept.end(), in.begin(), in.end());
                ASSERT_EQ(1u, emitted.size());
                ASSERT_EQ(static_cast<size_t>(KV_MEDIA_PCM_BLOCK), emitted[0].size());
                EXPECT_TRUE(Bytes(kept.begin() + nextKept, kept.begin() + nextKept + KV_MEDIA_PCM_BLOCK) ==
                            emitted[0]);
                nextKept += KV_MEDIA_PCM_BLOCK;
                break;
        }
    }
    EXPECT_EQ(c.fillAfter, acc.Fill());
    EXPECT_EQ(kept.size() - nextKept, static_cast<size_t>(acc.Fill()));
    // The bytes still held sit at the front of the storage, which shows the remainder of an
    // emitted block is moved to the start.
    EXPECT_TRUE(Bytes(kept.begin() + nextKept, kept.end()) == Bytes(storage, storage + acc.Fill()));
    for (size_t i = KV_MEDIA_PCM_CAPACITY; i < sizeof(storage); ++i) ASSERT_EQ(0xEE, storage[i]);
}

using R = KvPcmAccumulator::Result;
INSTANTIATE_TEST_SUITE_P(
    Cases, PcmAccumulatorTest,
    ::testing::Values(
        PcmCase{"WholeBlock", {{4096, R::PassedThrough}}, 0},
        PcmCase{"TwoHalves", {{2048, R::Appended}, {2048, R::Emitted}}, 0},
        PcmCase{"WholeBlockPassesPendingHalf", {{2048, R::Appended}, {4096, R::PassedThrough}, {2048, R::Emitted}}, 0},
        PcmCase{"RestMovesToFront", {{5000, R::Emitted}, {3192, R::Emitted}}, 0},
        PcmCase{"OverflowDropped", {{3000, R::Appended}, {5192, R::Dropped}, {5191, R::Emitted}}, 4095},
        PcmCase{"DoubleBlockDropped", {{8192, R::Dropped}, {8191, R::Emitted}}, 4095},
        PcmCase{"SmallPieces", {{1000, R::Appended}, {1000, R::Appended}, {1000, R::Appended}, {1000, R::Appended},
                                {1000, R::Emitted}}, 904}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmAccumulatorDetachedTest, DropsWithoutABuffer) {
    KvPcmAccumulator acc;
    int calls = 0;
    // Without Attach there is no buffer, so even a small push is dropped and the callback is never
    // called.
    EXPECT_EQ(KvPcmAccumulator::Result::Dropped, acc.Push(Bytes(100), [&](auto) { ++calls; }));
    EXPECT_EQ(0, calls);
}

}  // namespace

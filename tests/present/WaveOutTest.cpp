// The wave output, played through SDL's disk audio driver: what the device
// receives is written to a file, which is compared with the PCM handed in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MSAudioPlay.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// PCM without a single zero byte: the device plays zeros (silence) whenever
// the ring runs empty, so the sound that was played is the capture with its
// zero bytes taken out.
Bytes NonZeroPcm(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed | 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(1 + (x >> 24) % 255);
    }
    return out;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes WithoutSilence(const Bytes& captured) {
    Bytes out;
    std::copy_if(captured.begin(), captured.end(), std::back_inserter(out), [](uint8_t b) { return b != 0; });
    return out;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class presentWaveOut : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_capture = m_dir.File("played.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_capture.c_str(), 1);
        // One 1024-frame buffer every 4 ms: about six times real time.
        setenv("SDL_DISKAUDIODELAY", "4", 1);
    }
    void TearDown() override {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
    }

    // Hands `pcm` to the player in blocks of the given sizes (cycled), each
    // once the queue has come down to the player's target (real-time pacing,
    // so the drift correction has nothing to correct and the device plays
    // the PCM untouched), offering what a full queue refused again until it
    // is taken.
    static bool PlayAll(MSAudioPlay& player, const Bytes& pcm, const std::vector<size_t>& blockSizes) {
        size_t offset = 0;
        for (size_t i = 0; offset < pcm.size(); ++i) {
            const size_t size = std::min(blockSizes[i % blockSizes.size()], pcm.size() - offset);
            for (int waits = 0; player.QueuedMs() >= player.OutputLatencyMs(); ++waits) {
                if (waits > 20000) return false;
                SleepMs(1);
            }
            size_t taken = 0;
            for (int tries = 0; taken < size; ++tries) {
                if (tries > 20000) return false;
                taken += static_cast<size_t>(
                    player.Play(std::span<const uint8_t>(pcm.data() + offset + taken, size - taken)));
                if (taken < size) SleepMs(1);
            }
            offset += size;
        }
        return true;
    }

    // Waits until the device has played `bytes` bytes of sound.
    bool WaitPlayed(size_t bytes) const {
        for (int i = 0; i < 2000; ++i) {
            if (WithoutSilence(ReadFile(m_capture)).size() >= bytes) return true;
            SleepMs(5);
        }
        return false;
    }

    kv::TempDir m_dir;
    std::string m_capture;
};

TEST_F(presentWaveOut, DevicePlaysThePcmInOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> blockSizes;
    };
    const Case cases[] = {
        {"whole buffers", {4096}},
        {"small blocks", {1000}},
        // Blocks over one buffer are spread over several.
        {"mixed", {4096, 1, 4095, 8192, 4097, 3}},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pcm = NonZeroPcm(100 * 4096 + 77, seed++);
        MSAudioPlay player;
        // Byte for byte: a busy machine that makes the device pull late must
        // not have the drift correction touch what this case compares.
        player.SetDriftCorrection(false);
        ASSERT_TRUE(player.Open());
        ASSERT_TRUE(PlayAll(player, pcm, c.blockSizes));
        ASSERT_TRUE(WaitPlayed(pcm.size()));
        player.Close();
        EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == pcm);
    }
}

TEST_F(presentWaveOut, StalledDeviceHoldsUpToTheBound) {
    // The ring may hold 100 ms (4410 frames, 17640 bytes) beyond the device's
    // buffer, and at most 35 buffers.
    struct Case {
        const char* name;
        int blocksBefore;    // blocks of `beforeBytes` queued first
        size_t beforeBytes;
        size_t size;         // then one block of this size
        int accepted;        // of which this much is taken
    };
    const Case cases[] = {
        {"the block past the bound is dropped", 4, 4096, 4096, 0},
        {"the last whole block under the bound is taken", 3, 4096, 4096, 4096},
        {"a block is cut where the bound is reached", 3, 4096, 8192, 4096},
        {"a long block is cut at the bound", 0, 4096, 36 * 4096, 4 * 4096},
        {"a small block fills up to the bound", 4, 4096, 314 * 4, 314 * 4},
        {"one frame more does not fit", 4, 4096, 315 * 4, 0},
        {"the 36th tiny block finds no buffer", 35, 4, 4, 0},
        {"one byte fills a buffer of its own", 34, 4, 1, 1},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t at = static_cast<size_t>(c.blocksBefore) * c.beforeBytes;
        const Bytes pcm = NonZeroPcm(at + c.size, seed++);
        MSAudioPlay player;
        ASSERT_TRUE(player.Open());
        player.Pause(true);
        for (int i = 0; i < c.blocksBefore; ++i) {
            const size_t from = static_cast<size_t>(i) * c.beforeBytes;
            ASSERT_EQ(player.Play(std::span<const uint8_t>(pcm.data() + from, c.beforeBytes)),
                      static_cast<int>(c.beforeBytes))
                << i;
        }
        EXPECT_EQ(player.Play(std::span<const uint8_t>(pcm.data() + at, c.size)), c.accepted);
        // The queue never passes the bound plus the device's buffer.
        EXPECT_LE(player.QueuedMs(), MSAudioPlay::BoundMs() + 24);
        uint64_t refused = (c.size - static_cast<size_t>(c.accepted) + 4095) / 4096;
        // While the device stands still, nothing more fits.
        if (c.accepted < static_cast<int>(c.size)) {
            EXPECT_EQ(player.Play(std::span<const uint8_t>(pcm.data(), 4096)), 0);
            ++refused;
        }
        EXPECT_EQ(player.GetStats().blocksDropped.load(), refused);

        // Once the device moves on, what was taken is played in order.
        player.Pause(false);
        const size_t taken = at + static_cast<size_t>(c.accepted);
        ASSERT_TRUE(WaitPlayed(taken));
        player.Close();
        EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == Bytes(pcm.begin(), pcm.begin() + taken));
    }
}

TEST_F(presentWaveOut, RingIsReusedAfterTheDeviceCatchesUp) {
    // Three laps of the ring, each filled to the brim (35 buffers of 400
    // bytes, under the bound) while the device is stopped: every slot is
    // written again after it has been played.
    constexpr size_t kBlock = 400;
    constexpr size_t kLap = 35 * kBlock;
    const Bytes pcm = NonZeroPcm(3 * kLap, 77);
    MSAudioPlay player;
    ASSERT_TRUE(player.Open());
    for (int lap = 0; lap < 3; ++lap) {
        player.Pause(true);
        const size_t at = static_cast<size_t>(lap) * kLap;
        // The device may still be finishing the previous lap's last buffer.
        size_t taken = 0;
        for (int tries = 0; taken < kLap && tries < 2000; ++tries) {
            const int n = player.Play(std::span<const uint8_t>(pcm.data() + at + taken, kBlock));
            taken += static_cast<size_t>(n);
            if (n == 0) {
                player.Pause(false);
                SleepMs(2);
                player.Pause(true);
            }
        }
        ASSERT_EQ(taken, kLap) << lap;
        player.Pause(false);
        ASSERT_TRUE(WaitPlayed(at + kLap)) << lap;
    }
    player.Close();
    EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == pcm);
}

TEST_F(presentWaveOut, CloseWhilePlayingAndOpenAgain) {
    // Four blocks: as much as the queue takes at once.
    const Bytes pcm = NonZeroPcm(4 * 4096, 5);
    MSAudioPlay player;
    ASSERT_TRUE(player.Open());
    EXPECT_EQ(player.Play(pcm), static_cast<int>(pcm.size()));
    // Buffers are still queued: Close stops the device with them.
    player.Close();
    EXPECT_FALSE(player.IsOpen());
    EXPECT_EQ(player.Play(pcm), 0);

    ASSERT_TRUE(player.Open());
    const Bytes again = NonZeroPcm(10 * 4096, 6);
    ASSERT_TRUE(PlayAll(player, again, {4096}));
    ASSERT_TRUE(WaitPlayed(again.size()));
    player.Close();
    // The device file starts over on every open.
    EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == again);
}

TEST_F(presentWaveOut, OpenFailureLeavesASilentPlayer) {
    struct Case {
        const char* name;
        const char* driver;
        std::string file;
        const char* line;
    };
    const Case cases[] = {
        {"no such audio driver", "no-such-driver", m_capture, "Wave out open failed:-1!"},
        {"device cannot be opened", "disk", m_dir.File("missing/dir/played.raw"), "Wave out open failed:0!"},
    };
    const Bytes pcm = NonZeroPcm(4096, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        setenv("SDL_DISKAUDIOFILE", c.file.c_str(), 1);
        kv::LogCapture log;
        MSAudioPlay player;
        EXPECT_FALSE(player.Open());
        EXPECT_EQ(log.Count(c.line), 1);
        EXPECT_FALSE(player.IsOpen());
        EXPECT_EQ(player.Play(pcm), 0);
        EXPECT_EQ(PlayRemoteAudio(&player, pcm.data(), 4096), 0);
    }
}

TEST_F(presentWaveOut, PlayRemoteAudioTakesBlocksOfAtMost4096Bytes) {
    struct Case {
        bool player;
        int len;
        int accepted;
        const char* line;  // null: nothing logged
    };
    const Case cases[] = {
        {true, 4096, 4096, nullptr},
        {true, 1, 1, nullptr},
        {true, 4097, 0, "Invalid Audio PCM data len:4097 when call PlayRemoteAudio!!"},
        {true, 8192, 0, "Invalid Audio PCM data len:8192 when call PlayRemoteAudio!!"},
        {true, -1, 0, "Invalid Audio PCM data len:-1 when call PlayRemoteAudio!!"},
        {false, 4096, 0, "Invalid Audio PCM data len:4096 when call PlayRemoteAudio!!"},
    };
    const Bytes pcm = NonZeroPcm(8192, 11);
    MSAudioPlay player;
    ASSERT_TRUE(player.Open());
    player.Pause(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << (c.player ? "" : " without a player"));
        kv::LogCapture log;
        EXPECT_EQ(PlayRemoteAudio(c.player ? &player : nullptr, pcm.data(), c.len), c.accepted);
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1);
        } else {
            EXPECT_TRUE(log.Entries().empty());
        }
    }
    player.Close();
}

TEST_F(presentWaveOut, FastFeederKeepsTheQueueBounded) {
    // The producer hands blocks over as fast as it can, far faster than the
    // device plays: the queue stays within the bound (plus the device's
    // buffer, one 1024-frame block), the surplus is dropped and counted, and
    // another thread may read the queue and the counters all the while.
    const Bytes pcm = NonZeroPcm(4096, 21);
    MSAudioPlay player;
    EXPECT_EQ(player.QueuedMs(), 0);
    ASSERT_TRUE(player.Open());
    // 40 ms target plus 1024 frames (23.2 ms) of device buffer.
    EXPECT_EQ(player.OutputLatencyMs(), 63);
    const int most = MSAudioPlay::BoundMs() + 24;

    // With nothing queued the device plays silence and says so.
    for (int i = 0; i < 2000 && player.GetStats().emptyCallbacks.load() == 0; ++i) SleepMs(1);
    EXPECT_GT(player.GetStats().emptyCallbacks.load(), 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> seenMost{0};
    std::thread reader([&] {
        while (!stop.load()) {
            seenMost.store(std::max(seenMost.load(), player.QueuedMs()));
            (void)player.GetStats().framesDropped.load();
            std::this_thread::yield();
        }
    });
    constexpr int kBlocks = 2000;
    int accepted = 0;
    for (int i = 0; i < kBlocks; ++i) {
        if (PlayRemoteAudio(&player, pcm.data(), 4096) == 4096) ++accepted;
        EXPECT_LE(player.QueuedMs(), most) << i;
    }
    stop.store(true);
    reader.join();
    EXPECT_LE(seenMost.load(), most);

    const MSAudioPlayStats& stats = player.GetStats();
    EXPECT_GT(stats.blocksDropped.load(), 0u);
    EXPECT_EQ(stats.blocksPlayed.load(), static_cast<uint64_t>(accepted));
    EXPECT_EQ(stats.blocksPlayed.load() + stats.blocksDropped.load(), static_cast<uint64_t>(kBlocks));
    player.Close();
    EXPECT_EQ(player.QueuedMs(), 0);
}

}  // namespace

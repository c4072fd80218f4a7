// The wave output, played through SDL's disk audio driver: what the device
// receives is written to a file, which is compared with the PCM handed in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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

    // Hands `pcm` to the player in blocks of the given sizes (cycled),
    // offering what a full ring refused again until it is taken.
    static bool PlayAll(MSAudioPlay& player, const Bytes& pcm, const std::vector<size_t>& blockSizes) {
        size_t offset = 0;
        for (size_t i = 0; offset < pcm.size(); ++i) {
            const size_t size = std::min(blockSizes[i % blockSizes.size()], pcm.size() - offset);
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
        ASSERT_TRUE(player.Open());
        ASSERT_TRUE(PlayAll(player, pcm, c.blockSizes));
        ASSERT_TRUE(WaitPlayed(pcm.size()));
        player.Close();
        EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == pcm);
    }
}

TEST_F(presentWaveOut, StalledDeviceHoldsThirtyFiveBuffers) {
    struct Case {
        const char* name;
        int blocksBefore;  // 4096-byte blocks queued first
        size_t size;       // then one block of this size
        int accepted;      // of which this much is taken
    };
    const Case cases[] = {
        {"the 36th block is dropped", 35, 4096, 0},
        {"the 35th block is taken", 34, 4096, 4096},
        {"a block is cut where the ring ends", 34, 8192, 4096},
        {"a long block fills the ring", 0, 36 * 4096, 35 * 4096},
        {"one byte fills a buffer of its own", 34, 1, 1},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pcm = NonZeroPcm(static_cast<size_t>(c.blocksBefore) * 4096 + c.size, seed++);
        MSAudioPlay player;
        ASSERT_TRUE(player.Open());
        player.Pause(true);
        for (int i = 0; i < c.blocksBefore; ++i)
            ASSERT_EQ(player.Play(std::span<const uint8_t>(pcm.data() + i * 4096, 4096)), 4096) << i;
        const size_t at = static_cast<size_t>(c.blocksBefore) * 4096;
        EXPECT_EQ(player.Play(std::span<const uint8_t>(pcm.data() + at, c.size)), c.accepted);
        // While the device stands still, nothing more fits.
        if (c.accepted < static_cast<int>(c.size)) {
            EXPECT_EQ(player.Play(std::span<const uint8_t>(pcm.data(), 4096)), 0);
        }

        // Once the device moves on, what was taken is played in order.
        player.Pause(false);
        const size_t taken = at + static_cast<size_t>(c.accepted);
        ASSERT_TRUE(WaitPlayed(taken));
        player.Close();
        EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == Bytes(pcm.begin(), pcm.begin() + taken));
    }
}

TEST_F(presentWaveOut, RingIsReusedAfterTheDeviceCatchesUp) {
    // Three laps of the ring, each filled to the brim while the device is
    // stopped: every slot is written again after it has been played.
    const Bytes pcm = NonZeroPcm(3 * 35 * 4096, 77);
    MSAudioPlay player;
    ASSERT_TRUE(player.Open());
    for (int lap = 0; lap < 3; ++lap) {
        player.Pause(true);
        const size_t at = static_cast<size_t>(lap) * 35 * 4096;
        // The device may still be finishing the previous lap's last buffer.
        size_t taken = 0;
        for (int tries = 0; taken < 35 * 4096 && tries < 2000; ++tries) {
            taken += static_cast<size_t>(
                player.Play(std::span<const uint8_t>(pcm.data() + at + taken, 35 * 4096 - taken)));
            if (taken < 35 * 4096) {
                player.Pause(false);
                SleepMs(2);
                player.Pause(true);
            }
        }
        ASSERT_EQ(taken, 35u * 4096) << lap;
        player.Pause(false);
        ASSERT_TRUE(WaitPlayed(at + 35 * 4096)) << lap;
    }
    player.Close();
    EXPECT_TRUE(WithoutSilence(ReadFile(m_capture)) == pcm);
}

TEST_F(presentWaveOut, CloseWhilePlayingAndOpenAgain) {
    const Bytes pcm = NonZeroPcm(35 * 4096, 5);
    MSAudioPlay player;
    ASSERT_TRUE(player.Open());
    EXPECT_EQ(player.Play(pcm), static_cast<int>(pcm.size()));
    // Buffers are still queued: Close stops the device with them.
    player.Close();
    EXPECT_FALSE(player.IsOpen());
    EXPECT_EQ(player.Play(pcm), 0);

    ASSERT_TRUE(player.Open());
    const Bytes again = NonZeroPcm(10 * 4096, 6);
    EXPECT_EQ(player.Play(again), static_cast<int>(again.size()));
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

}  // namespace

// CKvAudioFdkAac: decoding ADTS made by the ffmpeg command, encoding and
// framing, the AudioSpecificConfig and the ADTS header check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "KvAudioFdkAac.h"
#include "KvMediaFixture.h"
#include "LogCapture.h"

namespace {

// 1024 samples × 2 channels × 2 bytes = 4096, the size checked against each decoded frame and
// against GetEncoderFrameBytes.
constexpr int kFrameBytes = 4096;  // 1024 stereo 16-bit samples

// Builds frames × 4096 bytes of a 440 Hz sine at 44.1 kHz with peak 8000, the same 16-bit sample
// in both channels, in host byte order.
std::vector<uint8_t> Tone(int frames) {
    std::vector<uint8_t> pcm(static_cast<size_t>(frames) * kFrameBytes);
    // i counts stereo sample pairs of four bytes each, so one frame covers i from 0 to 1023.
    for (size_t i = 0; i < pcm.size() / 4; ++i) {
        const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
        std::memcpy(&pcm[i * 4], &v, 2);
        std::memcpy(&pcm[i * 4 + 2], &v, 2);
    }
    return pcm;
}

// The [2-byte length][frame] blocks that Encode writes.
std::vector<std::span<const uint8_t>> Blocks(std::span<const uint8_t> out) {
    // Reads each length in host byte order and stops at one that runs past the end; for [2-byte
    // 300][300 bytes][2-byte 0] it yields a 300-byte span and an empty one, and at ends at 304.
    std::vector<std::span<const uint8_t>> blocks;
    size_t at = 0;
    while (at + 2 <= out.size()) {
        uint16_t len;
        std::memcpy(&len, out.data() + at, 2);
        if (at + 2 + len > out.size()) break;
        blocks.push_back(out.subspan(at + 2, len));
        at += 2 + len;
    }
    EXPECT_EQ(at, out.size()) << "blocks do not add up to the output";
    return blocks;
}

class AudioFdkAacTest : public ::testing::Test {
protected:
    // The clip is made once for the whole suite: 0.5 s of tone is about 21 frames of 1024 samples.
    // If ffmpeg fails, s_adts stays null.
    static void SetUpTestSuite() {
        s_dir = new kv::media::TempDir();
        const std::string path = kv::media::MakeAdtsClip(*s_dir, "tone.aac", 0.5);
        if (!path.empty()) s_adts = new std::vector<uint8_t>(kv::media::ReadFileBytes(path));
    }
    static void TearDownTestSuite() {
        delete s_adts;
        s_adts = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        // Every test stops here when the clip is missing, before it dereferences s_adts.
        ASSERT_NE(s_adts, nullptr) << "ffmpeg could not make the ADTS clip";
        ASSERT_TRUE(m_aac.Open());
    }

    static kv::media::TempDir* s_dir;
    static std::vector<uint8_t>* s_adts;
    CKvAudioFdkAac m_aac;
};

kv::media::TempDir* AudioFdkAacTest::s_dir = nullptr;
std::vector<uint8_t>* AudioFdkAacTest::s_adts = nullptr;

TEST_F(AudioFdkAacTest, EveryStereoFrameGives4096Bytes) {
    const auto frames = kv::media::SplitAdtsFrames(*s_adts);
    ASSERT_GT(frames.size(), 10u);
    double energy = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::span<const uint8_t> pcm;
        ASSERT_TRUE(m_aac.Decode(frames[i], &pcm)) << "frame " << i;
        ASSERT_EQ(pcm.size(), 4096u) << "frame " << i;
        for (size_t s = 0; s + 1 < pcm.size(); s += 2) {
            int16_t v;
            std::memcpy(&v, &pcm[s], 2);
            energy += static_cast<double>(v) * v;
        }
    }
    EXPECT_GT(energy, 0.0) << "the tone decoded to silence";
}

// A frame that is incomplete for the decoder gives success with no PCM; its
// bytes stay in the decoder and complete with the rest on the next call.
TEST_F(AudioFdkAacTest, IncompleteFrameGivesNothingYet) {
    const auto frames = kv::media::SplitAdtsFrames(*s_adts);
    ASSERT_GT(frames.size(), 3u);
    std::span<const uint8_t> pcm;
    // Frame 0 goes first, so the split frame arrives in the middle of a stream.
    ASSERT_TRUE(m_aac.Decode(frames[0], &pcm));
    const auto frame = frames[1];
    // For a 300-byte frame this feeds 150 bytes, then the other 150.
    const size_t half = frame.size() / 2;
    ASSERT_TRUE(m_aac.Decode(frame.first(half), &pcm));
    EXPECT_TRUE(pcm.empty());
    ASSERT_TRUE(m_aac.Decode(frame.subspan(half), &pcm));
    EXPECT_EQ(pcm.size(), 4096u);
}

TEST_F(AudioFdkAacTest, DecodeBeforeOpenFails) {
    CKvAudioFdkAac aac;
    std::span<const uint8_t> pcm;
    EXPECT_FALSE(aac.Decode(kv::media::SplitAdtsFrames(*s_adts).at(0), &pcm));
}

TEST_F(AudioFdkAacTest, EncodeRefusesPartialFrames) {
    EXPECT_EQ(m_aac.GetEncoderFrameBytes(), 4096);
    std::vector<uint8_t> out(20000);
    const auto pcm = Tone(1);
    kv::LogCapture log;
    int bytes = -1;
    // One byte short of a full frame.
    EXPECT_EQ(m_aac.Encode(std::span(pcm).first(4095), out, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(log.Count("aacEncEncode sample size:4095 not support!"), 1);
}

// Each encoded frame is written after its 2-byte length and is an ADTS frame
// of the system's format that our decoder plays back.
TEST_F(AudioFdkAacTest, EncodeFramesDecodeBack) {
    std::vector<uint8_t> out(20000);
    const auto two = Tone(2);
    int bytes = 0;
    // Two full frames in give a return of 2, with bytes set to the total written, length prefixes
    // included.
    ASSERT_EQ(m_aac.Encode(two, out, &bytes), 2);
    const auto blocks = Blocks(std::span(out).first(static_cast<size_t>(bytes)));
    ASSERT_EQ(blocks.size(), 2u);

    // Keep encoding so that the decoder gets past the encoder's delay.
    std::vector<std::vector<uint8_t>> encoded;
    for (const auto& b : blocks) encoded.emplace_back(b.begin(), b.end());
    const auto more = Tone(8);
    ASSERT_EQ(m_aac.Encode(more, out, &bytes), 8);
    for (const auto& b : Blocks(std::span(out).first(static_cast<size_t>(bytes))))
        encoded.emplace_back(b.begin(), b.end());

    CKvAudioFdkAac player;
    ASSERT_TRUE(player.Open());
    int decoded = 0;
    for (const auto& frame : encoded) {
        // Blocks of length 0 carry no frame and are skipped.
        if (frame.empty()) continue;  // encoder still filling its delay line
        int rate = 0, channels = 0, bits = 0;
        EXPECT_TRUE(m_aac.ParseAdtsHeader(frame, &rate, &channels, &bits));
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(channels, 2);
        // frame_length is 13 bits: the low 2 bits of byte 3, all of byte 4 and the top 3 bits of
        // byte 5; bytes 0x00, 0x2E, 0x20 give 0 + 368 + 1 = 369.
        const size_t adtsLength = (static_cast<size_t>(frame[3] & 0x03) << 11) |
                                  (static_cast<size_t>(frame[4]) << 3) | (frame[5] >> 5);
        EXPECT_EQ(adtsLength, frame.size());
        std::span<const uint8_t> pcm;
        ASSERT_TRUE(player.Decode(frame, &pcm));
        if (!pcm.empty()) {
            EXPECT_EQ(pcm.size(), 4096u);
            ++decoded;
        }
    }
    // At least six of the ten encoded frames must decode to a full 4096-byte frame.
    EXPECT_GE(decoded, 6);

    // An empty input flushes what the encoder still holds.
    int flushed = -1;
    m_aac.Encode({}, out, &flushed);
    EXPECT_GT(flushed, 0);
    for (const auto& b : Blocks(std::span(out).first(static_cast<size_t>(flushed)))) {
        // Each flushed block starts with 0xFF, the first ADTS sync byte.
        EXPECT_EQ(b[0], 0xFF);
    }
}

TEST_F(AudioFdkAacTest, EncodeRefusesOutputThatDoesNotFit) {
    const auto pcm = Tone(4);
    // The test expects 20 bytes to be too small for the output of four frames, so Encode returns 0
    // and reports nothing written.
    std::vector<uint8_t> out(20);
    int bytes = -1;
    kv::LogCapture log;
    EXPECT_EQ(m_aac.Encode(pcm, out, &bytes), 0);
    EXPECT_EQ(bytes, 0);
}

TEST_F(AudioFdkAacTest, AudioSpecificConfig) {
    uint8_t buf[64] = {};
    {
        kv::LogCapture log;
        // 63 is refused with a log line while 64 is accepted, so 64 bytes is the smallest buffer
        // taken.
        EXPECT_EQ(m_aac.GetAudioSpecificConfig(buf, 63), 0);
        EXPECT_EQ(log.Count("GetAudioSpecificConfig failed, bufsize:63 is invalid!"), 1);
    }
    // AAC-LC (2), 44.1 kHz (index 4), 2 channels: 00010 0100 0010 000.
    ASSERT_EQ(m_aac.GetAudioSpecificConfig(buf, 64), 2);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x10);

    // After Close the call fails with its own log line instead of reading a config.
    m_aac.Close();
    kv::LogCapture log;
    EXPECT_EQ(m_aac.GetAudioSpecificConfig(buf, 64), 0);
    EXPECT_EQ(log.Count("AAC enc is not invalid when call GetAudioSpecificConfig!"), 1);
}

TEST_F(AudioFdkAacTest, CloseTwiceAndReopen) {
    m_aac.Close();
    // A second Close on a closed codec must cause no trouble, and Open must bring back a working
    // decoder.
    m_aac.Close();
    ASSERT_TRUE(m_aac.Open());
    std::span<const uint8_t> pcm;
    EXPECT_TRUE(m_aac.Decode(kv::media::SplitAdtsFrames(*s_adts).at(0), &pcm));
}

// One header case: the bytes, whether parsing succeeds, the expected rate and channels (a rate of
// -1 skips those checks), and the single expected log line, or null for none.
struct AdtsCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    int rate;
    int channels;
    const char* log;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const AdtsCase& c, std::ostream* os) { *os << c.name; }

class AdtsHeaderTest : public ::testing::TestWithParam<AdtsCase> {};

TEST_P(AdtsHeaderTest, Parses) {
    const AdtsCase& c = GetParam();
    CKvAudioFdkAac aac;
    kv::LogCapture log;
    int rate = -1, channels = -1, bits = -1;
    EXPECT_EQ(aac.ParseAdtsHeader(c.bytes, &rate, &channels, &bits), c.ok);
    if (c.rate >= 0) {
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bits, 16);
    }
    if (c.log) {
        EXPECT_EQ(log.Count(c.log), 1);
    } else {
        // Headers that parse cleanly must log nothing at all.
        EXPECT_TRUE(log.Entries().empty());
    }
}

// SevenBytes is refused on its length alone. In the failing cases that expect 0, the parser writes
// 0 for the unsupported field and still fills the other one. Each case's name becomes its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Headers, AdtsHeaderTest,
    ::testing::Values(
        AdtsCase{"SevenBytes", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}, false, -1, -1,
                 "Invalid audio adts packet found, len:7!"},
        AdtsCase{"Stereo44100", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC, 0x21}, true, 44100, 2, nullptr},
        AdtsCase{"Mono48000", {0xFF, 0xF1, 0x4C, 0x40, 0x00, 0x1F, 0xFC, 0x21}, true, 48000, 1, nullptr},
        AdtsCase{"Rate7350", {0xFF, 0xF9, 0x70, 0x80, 0x00, 0x1F, 0xFC, 0x21}, true, 7350, 2, nullptr},
        AdtsCase{"RateIndex13", {0xFF, 0xF1, 0x74, 0x80, 0x00, 0x1F, 0xFC, 0x21}, false, 0, 2,
                 "Unsupport audio sample rate with index:13!"},
        AdtsCase{"SixChannels", {0xFF, 0xF1, 0x51, 0x80, 0x00, 0x1F, 0xFC, 0x21}, false, 44100, 0,
                 "Unsupport audio channel num:6!"},
        AdtsCase{"NoChannels", {0xFF, 0xF1, 0x50, 0x00, 0x00, 0x1F, 0xFC, 0x21}, false, 44100, 0,
                 "Unsupport audio channel num:0!"},
        AdtsCase{"BadFirstSync", {0xFE, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC, 0x21}, false, -1, -1,
                 "Invalid audio adts packet found!"},
        AdtsCase{"BadSecondSync", {0xFF, 0xE1, 0x50, 0x80, 0x00, 0x1F, 0xFC, 0x21}, false, -1, -1,
                 "Invalid audio adts packet found!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Concealment makes a whole frame in place of a lost one, from what the
// decoder heard last; before any frame it has nothing to go on.
TEST_F(AudioFdkAacTest, ConcealedFrameStandsInForALostOne) {
    std::span<const uint8_t> pcm;
    // Before any decode there is no frame to go on, so Conceal fails and leaves pcm empty.
    EXPECT_FALSE(m_aac.Conceal(&pcm)) << "nothing decoded yet";
    EXPECT_TRUE(pcm.empty());
    EXPECT_EQ(0u, m_aac.DecodedFrameUs());
    const auto frames = kv::media::SplitAdtsFrames(*s_adts);
    ASSERT_GT(frames.size(), 10u);
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(m_aac.Decode(frames[i], &pcm));
    // 1024 / 44100 s = 23219.95 µs, so the value is truncated, not rounded.
    EXPECT_EQ(23219u, m_aac.DecodedFrameUs());  // 1024 samples at 44.1 kHz
    ASSERT_TRUE(m_aac.Conceal(&pcm));
    ASSERT_EQ(4096u, pcm.size());
    double energy = 0;
    for (size_t s = 0; s + 1 < pcm.size(); s += 2) {
        int16_t v;
        std::memcpy(&v, &pcm[s], 2);
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(energy, 0.0) << "a lost frame inside a tone is not replaced by silence";
    // Decoding goes on after it.
    ASSERT_TRUE(m_aac.Decode(frames[9], &pcm));
    EXPECT_EQ(4096u, pcm.size());
}

}  // namespace

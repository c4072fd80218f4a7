// The key-frame test and the picture size on real encoder output: streams
// made by the ffmpeg command with libx264 in the forms senders produce (an
// mp4 turned into Annex B, with and without access unit delimiters, several
// profiles, presets and sizes), checked against what ffprobe says of the
// same stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "KvMediaFixture.h"
#include "KvTerminalCore.h"

namespace {

using kv::media::RunCommand;
using kv::media::RunCommandOutput;

struct Clip {
    const char* name;
    int width, height;
    const char* options;  // encoder options after -c:v libx264
    bool viaMp4;          // encode into mp4 and turn that into Annex B, as a sender of a file does
};

// Encodes `frames` pictures; returns the Annex B file, empty on failure.
std::string Encode(const kv::media::TempDir& dir, const Clip& c, int frames) {
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + ":rate=30 -frames:v " + std::to_string(frames) +
                            " -c:v libx264 " + c.options;
    const std::string h264 = dir.File(std::string(c.name) + ".h264");
    if (c.viaMp4) {
        const std::string mp4 = dir.File(std::string(c.name) + ".mp4");
        if (RunCommand("ffmpeg -nostdin -v error -y " + src + " '" + mp4 + "'") != 0) return {};
        // The muxer into raw H.264 applies h264_mp4toannexb.
        if (RunCommand("ffmpeg -nostdin -v error -y -i '" + mp4 + "' -c:v copy -f h264 '" + h264 + "'") != 0)
            return {};
    } else if (RunCommand("ffmpeg -nostdin -v error -y " + src + " -f h264 '" + h264 + "'") != 0) {
        return {};
    }
    return h264;
}

// ffprobe's picture size of the stream ("W,H").
std::string ProbeSize(const std::string& path) {
    int status = -1;
    std::string out = RunCommandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'", &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return status == 0 ? out : std::string();
}

// ffprobe's key flag of every packet, in stream order.
std::vector<bool> ProbeKeyFlags(const std::string& path) {
    const std::string out =
        RunCommandOutput("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path + "'");
    std::vector<bool> keys;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) keys.push_back(line.find('K') != std::string::npos);
    return keys;
}

// Cuts an Annex B stream into access units the way a demuxer hands them
// over: a unit ends after its slices, where a non-slice NAL unit or the
// first slice of the next picture (first_mb_in_slice 0) follows. Unlike the
// shared splitter it keeps a delimiter that comes after an SEI in the unit
// of that SEI, as ffmpeg's mp4-to-Annex B conversion writes it.
std::vector<std::span<const uint8_t>> SplitAsDemuxed(std::span<const uint8_t> s) {
    std::vector<size_t> starts;
    bool sliceSeen = false;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const size_t at = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        const int type = s[i + 3] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool firstMb = i + 4 < s.size() && (s[i + 4] & 0x80);
        if (starts.empty() || (sliceSeen && (!slice || firstMb))) {
            starts.push_back(at);
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || slice;
        i += 2;
    }
    std::vector<std::span<const uint8_t>> units;
    starts.push_back(s.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) units.push_back(s.subspan(starts[k], starts[k + 1] - starts[k]));
    return units;
}

bool EncoderAccepts(const std::string& options) {
    return RunCommand("ffmpeg -nostdin -v quiet -y -f lavfi -i testsrc2=size=64x64 -frames:v 1 -c:v libx264 " +
                      options + " -f null -") == 0;
}

class EncoderOutputTest : public ::testing::TestWithParam<Clip> {};

// The first unit of every stream is a key frame and teaches the picture size
// that ffprobe reports; every later unit is key exactly where ffprobe marks a
// key packet.
TEST_P(EncoderOutputTest, KeyFramesAndSize) {
    const Clip& c = GetParam();
    if (!EncoderAccepts(c.options)) GTEST_SKIP() << "libx264 here does not take: " << c.options;
    kv::media::TempDir dir;
    const std::string path = Encode(dir, c, 12);
    ASSERT_FALSE(path.empty()) << "ffmpeg failed for " << c.name;
    const std::vector<uint8_t> bytes = kv::media::ReadFileBytes(path);
    const auto units = SplitAsDemuxed(bytes);
    const std::vector<bool> probeKeys = ProbeKeyFlags(path);
    ASSERT_EQ(units.size(), 12u);
    ASSERT_EQ(probeKeys.size(), units.size());

    KvPictureSize size;
    for (size_t i = 0; i < units.size(); ++i) {
        const bool key = KvTerm_IsKeyFrame(units[i], &size);
        EXPECT_EQ(probeKeys[i], key) << c.name << " unit " << i << " first NAL type "
                                     << kv::media::FirstNalType(units[i]);
        if (i == 0) {
            ASSERT_TRUE(key) << c.name << ": the stream must start at its first unit";
        }
    }
    ASSERT_TRUE(size.Known()) << c.name;
    EXPECT_EQ(ProbeSize(path), std::to_string(size.width) + "," + std::to_string(size.height)) << c.name;
}

// Key-interval 5, so that later IDR pictures are checked too.
INSTANTIATE_TEST_SUITE_P(
    X264, EncoderOutputTest,
    ::testing::Values(
        Clip{"mp4Default", 640, 360, "-g 5", true},  // SEI first, parameter sets inserted before the IDR
        Clip{"mp4DefaultAud", 640, 360, "-g 5 -x264-params aud=1", true},
        Clip{"mp4Baseline", 640, 360, "-g 5 -profile:v baseline", true},
        Clip{"mp4Main", 640, 360, "-g 5 -profile:v main", true},
        Clip{"mp4High", 640, 360, "-g 5 -profile:v high", true},
        Clip{"rawBaselineAud", 640, 360, "-g 5 -profile:v baseline -x264-params aud=1", false},
        Clip{"rawMainAud", 640, 360, "-g 5 -profile:v main -x264-params aud=1", false},
        Clip{"rawHigh", 640, 360, "-g 5 -profile:v high", false},
        Clip{"ultrafast1080p", 1920, 1080, "-g 5 -preset ultrafast", false},
        Clip{"medium1080p", 1920, 1080, "-g 5 -preset medium", true},
        Clip{"odd642x362", 642, 362, "-g 5", true},
        Clip{"laptop1366x768", 1366, 768, "-g 5 -preset ultrafast", true},
        Clip{"portrait1080x2340", 1080, 2340, "-g 5 -preset ultrafast", true},
        Clip{"high444", 642, 362, "-g 5 -preset ultrafast -pix_fmt yuv444p -profile:v high444", true},
        Clip{"high422", 642, 362, "-g 5 -preset ultrafast -pix_fmt yuv422p -profile:v high422", true},
        Clip{"high10", 642, 362, "-g 5 -preset ultrafast -pix_fmt yuv420p10le -profile:v high10", true},
        Clip{"interlaced1080", 1920, 1080, "-g 5 -preset ultrafast -flags +ildct+ilme -x264-params tff=1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Makes the media the codec tests run on and cuts it into units. Each clip maker builds an ffmpeg
 * command line, runs it through the shell with RunCommand, and returns the output path, or an
 * empty string when ffmpeg exits non-zero. TempDir supplies the directory and removes it
 * afterwards. The splitters return spans into the caller's buffer, so that buffer must outlive
 * them: SplitAccessUnits walks the start codes that FindNals finds, and SplitAdtsFrames walks ADTS
 * frame_length fields.
 */
#include "KvMediaFixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kv::media {

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct NalPos {
    size_t start;   // first byte of the start code
    size_t header;  // NAL header byte
};

// Records each 00 00 01 start code and moves start back one byte when a zero precedes it; for 00
// 00 00 01 65 the match is at 1, giving start 0 and header 4. A code in the last three bytes is
// not reported, since it has no header byte.
std::vector<NalPos> FindNals(std::span<const uint8_t> s) {
    std::vector<NalPos> nals;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 2;
        }
    }
    return nals;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvmedia-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces XXXXXX with a unique suffix and creates the directory; on failure m_path
    // stays empty and the destructor removes nothing.
    if (mkdtemp(buf.data())) m_path = buf.data();
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string RunCommandOutput(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    const int rc = pclose(pipe);
    if (status) *status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string MakeH264Clip(const TempDir& dir, const std::string& name, const H264ClipOptions& o) {
    const std::string path = dir.File(name);
    std::string params = "slices=" + std::to_string(o.slices);
    // With gop 0 the interval is one more than the frame count, for example 6 for 5 frames, so
    // only the first frame is a key frame; keyint_min and sc_threshold 0 keep the encoder from
    // adding others.
    const int gop = o.gop > 0 ? o.gop : o.frames + 1;
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(o.width) + "x" +
        std::to_string(o.height) + ":rate=" + std::to_string(o.fps) + " -frames:v " +
        std::to_string(o.frames) + " -c:v libx264 -preset " + o.preset + " -bf " +
        std::to_string(o.bframes) + " -g " + std::to_string(gop) + " -keyint_min " +
        std::to_string(gop) + " -sc_threshold 0 -x264-params " + params +
        (o.bitrateKbps > 0 ? " -b:v " + std::to_string(o.bitrateKbps) + "k" : std::string()) +
        " -pix_fmt " + o.pixFmt + " -f h264 " + Quote(path);
    return RunCommand(cmd) == 0 ? path : std::string();
}

std::vector<uint8_t> DecodeToI420(const TempDir& dir, const std::string& clipPath) {
    const std::string out = clipPath + ".yuv";
    (void)dir;
    const std::string cmd = "ffmpeg -nostdin -v error -y -i " + Quote(clipPath) +
                            " -f rawvideo -pix_fmt yuv420p " + Quote(out);
    if (RunCommand(cmd) != 0) return {};
    return ReadFileBytes(out);
}

std::string MakeAdtsClip(const TempDir& dir, const std::string& name, double seconds) {
    const std::string path = dir.File(name);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
        std::to_string(seconds) + " -ac 2 -c:a aac -b:a 96k -f adts " + Quote(path);
    return RunCommand(cmd) == 0 ? path : std::string();
}

std::vector<std::span<const uint8_t>> SplitAccessUnits(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    const std::vector<NalPos> nals = FindNals(stream);
    if (nals.empty()) return units;
    std::vector<size_t> starts;
    bool unitHasSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        // Types 9, 7, 8 and 6 are access unit delimiter, SPS, PPS and SEI, and 1 and 5 are coded
        // slices; any other type never begins a unit and stays in the current one.
        const uint8_t type = stream[nals[k].header] & 0x1F;
        bool begins = (k == 0);
        if (type == 9 || type == 7 || type == 8 || type == 6) {
            begins = begins || unitHasSlice || type == 9;
            if (begins) unitHasSlice = false;
        } else if (type == 1 || type == 5) {
            // first_mb_in_slice is the first Exp-Golomb field after the header, and a leading 1
            // bit codes 0, so a set top bit marks a picture's first slice.
            const bool firstMb = nals[k].header + 1 < stream.size() && (stream[nals[k].header + 1] & 0x80);
            begins = begins || (unitHasSlice && firstMb);
            unitHasSlice = true;
        }
        if (begins) starts.push_back(nals[k].start);
    }
    // The stream size closes the last unit; bytes before the first start code belong to no unit.
    starts.push_back(stream.size());
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        units.push_back(stream.subspan(starts[i], starts[i + 1] - starts[i]));
    return units;
}

std::vector<std::span<const uint8_t>> SplitAdtsFrames(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> frames;
    size_t at = 0;
    while (at + 7 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xF0) == 0xF0) {
        const size_t length = (static_cast<size_t>(stream[at + 3] & 0x03) << 11) |
                              (static_cast<size_t>(stream[at + 4]) << 3) | (stream[at + 5] >> 5);
        // A length under 7 could not advance past the header, so the walk stops there, as it also
        // does at a truncated frame or a missing sync word.
        if (length < 7 || at + length > stream.size()) break;
        frames.push_back(stream.subspan(at, length));
        at += length;
    }
    return frames;
}

int FirstNalType(std::span<const uint8_t> unit) {
    if (unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) return unit[4] & 0x1F;
    if (unit.size() > 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) return unit[3] & 0x1F;
    return -1;
}

}  // namespace kv::media

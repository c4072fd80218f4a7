#pragma once
// Real media for codec and recorder tests: clips made by the ffmpeg command
// in a private temporary directory, and splitters that cut them into the
// units the transport delivers (H.264 access units, ADTS frames).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv::media {

// A directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs a shell command; returns its exit status (-1 when it could not run).
int RunCommand(const std::string& command);
// Runs a shell command and returns what it printed on stdout and stderr.
std::string RunCommandOutput(const std::string& command, int* status = nullptr);

std::vector<uint8_t> ReadFileBytes(const std::string& path);

struct H264ClipOptions {
    int width = 640;
    int height = 360;
    int frames = 5;
    int fps = 30;
    int slices = 1;      // slices per picture
    int bframes = 0;     // B-frames between references
    int gop = 0;         // key-frame interval; 0 = one key frame only
    std::string preset = "ultrafast";
    int bitrateKbps = 0;  // 0: the encoder's default rate control
    std::string pixFmt = "yuv420p";
};

// Encodes a test pattern with libx264 into an Annex B file; returns its path
// or an empty string when ffmpeg failed.
std::string MakeH264Clip(const TempDir& dir, const std::string& name, const H264ClipOptions& options);

// Decodes an H.264 file with the ffmpeg command into raw I420 frames.
std::vector<uint8_t> DecodeToI420(const TempDir& dir, const std::string& clipPath);

// Encodes a stereo 44.1 kHz tone into an ADTS AAC file with FFmpeg's encoder.
std::string MakeAdtsClip(const TempDir& dir, const std::string& name, double seconds);

// Cuts an Annex B byte stream into access units: a unit begins at an access
// unit delimiter, SPS, PPS or SEI following a coded slice, or at a slice
// whose first_mb_in_slice is 0 following a slice.
std::vector<std::span<const uint8_t>> SplitAccessUnits(std::span<const uint8_t> stream);

// Cuts an ADTS stream into frames by their frame_length fields.
std::vector<std::span<const uint8_t>> SplitAdtsFrames(std::span<const uint8_t> stream);

// NAL unit type of the first NAL unit of a unit (-1 without a start code).
int FirstNalType(std::span<const uint8_t> unit);

}  // namespace kv::media

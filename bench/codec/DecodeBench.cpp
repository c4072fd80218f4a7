// Decoding speed of CX264_Decoder on generated streams, one access unit per
// call as the transport delivers them.
//
// Rows: 720p and 1080p, one slice per picture and
// four slices per picture; threading "slice" (the decoder's default: slice threads on
// every core), "single" (one thread) and, for reference, "frame" (frame
// threads, which hold pictures back: delay_frames counts the units fed
// before the first picture came out). ms_per_frame is wall time per unit,
// cpu_ms_per_frame the CPU time of all decoder threads per unit.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KvMediaFixture.h"
#include "KvX264_Decoder.h"

namespace {

// CPU time of the whole process (every decoder thread), in milliseconds.
double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Clip {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::span<const uint8_t>> units;
};

enum class Threading { Slice, Single, Frame };

void DecodeClip(benchmark::State& state, const Clip* clip, Threading threading) {
    CX264_Decoder dec;
    if (threading == Threading::Single) dec.SetThreads(1, false);
    if (threading == Threading::Frame) dec.SetThreads(0, true);
    if (!dec.Open()) {
        state.SkipWithError("Open failed");
        return;
    }
    std::vector<uint8_t> out(7372800);
    int delay = -1;
    int fed = 0;
    int64_t pictures = 0;
    std::chrono::steady_clock::duration spent{};
    double cpuMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuMs();
        for (const auto& unit : clip->units) {
            int w = 0, h = 0;
            const int r = dec.Decode(unit, out, &w, &h);
            ++fed;
            if (r > 0) {
                ++pictures;
                if (delay < 0) delay = fed - 1;
            }
        }
        benchmark::DoNotOptimize(out.data());
        spent += std::chrono::steady_clock::now() - start;
        cpuMs += ProcessCpuMs() - cpuStart;
    }
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(clip->units.size());
    const double ms = std::chrono::duration<double, std::milli>(spent).count();
    state.counters["ms_per_frame"] = frames > 0 ? ms / frames : 0;
    // Less sensitive to other load on the machine than the wall time.
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpuMs / frames : 0;
    state.counters["delay_frames"] = delay;
    state.counters["pictures_per_unit"] = frames > 0 ? static_cast<double>(pictures) / frames : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kv::media::TempDir dir;
    std::vector<std::unique_ptr<Clip>> clips;
    struct BenchCase {
        const char* name;
        int width, height, slices, kbps;
    };
    const BenchCase cases[] = {{"720p_1slice", 1280, 720, 1, 4000},
                          {"720p_4slices", 1280, 720, 4, 4000},
                          {"1080p_1slice", 1920, 1080, 1, 8000},
                          {"1080p_4slices", 1920, 1080, 4, 8000}};
    for (const BenchCase& s : cases) {
        kv::media::H264ClipOptions o;
        o.width = s.width;
        o.height = s.height;
        o.frames = 60;
        o.gop = 60;
        o.slices = s.slices;
        o.preset = "veryfast";
        o.bitrateKbps = s.kbps;
        const std::string path = kv::media::MakeH264Clip(dir, std::string(s.name) + ".h264", o);
        if (path.empty()) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", s.name);
            return 1;
        }
        auto clip = std::make_unique<Clip>();
        clip->name = s.name;
        clip->bytes = kv::media::ReadFileBytes(path);
        clip->units = kv::media::SplitAccessUnits(clip->bytes);
        clips.push_back(std::move(clip));
    }
    const std::pair<const char*, Threading> modes[] = {
        {"slice", Threading::Slice}, {"single", Threading::Single}, {"frame", Threading::Frame}};
    for (const auto& clip : clips) {
        for (const auto& [modeName, mode] : modes) {
            benchmark::RegisterBenchmark(("decode/" + clip->name + "/" + modeName).c_str(), DecodeClip,
                                         clip.get(), mode)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

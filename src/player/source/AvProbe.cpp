/*
 * Holds the offset probe's file writer, opened from an environment variable, together with two
 * helpers the player uses to spot the test clip's events. KvPlaneMean samples the luma plane to
 * detect a bright picture. CBeepOnset finds where a loud stretch starts across successive audio
 * buffers.
 */
#include "AvProbe.h"

#include <cinttypes>
#include <cstdlib>

#include "KvLog.h"

namespace kvplayer {

std::shared_ptr<CAvProbe> CAvProbe::FromEnvironment() {
    const char* path = std::getenv("KV_PLAYER_AV_PROBE");
    if (!path || !*path) return nullptr;
    std::FILE* file = std::fopen(path, "a");
    if (!file) {
        KVLOG_WARN("player: cannot open the offset probe file %s", path);
        return nullptr;
    }
    return std::make_shared<CAvProbe>(file);
}

CAvProbe::~CAvProbe() {
    if (m_pFile) std::fclose(m_pFile);
}

void CAvProbe::Note(const char* what, int64_t us, double pts) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::fprintf(m_pFile, "%s %" PRId64 " %.6f\n", what, us, pts);
    // Each line is flushed as soon as it is written, so the file is up to date while the player
    // runs.
    std::fflush(m_pFile);
}

int KvPlaneMean(const uint8_t* plane, int linesize, int width, int height) {
    if (!plane || linesize <= 0 || width <= 0 || height <= 0) return 0;
    constexpr int kGrid = 32;
    int64_t sum = 0;
    for (int j = 0; j < kGrid; ++j) {
        // Samples sit at the centres of a 32 by 32 grid of cells. For a height of 720, j = 0 reads
        // row 720 / 64 = 11.
        const uint8_t* row = plane + static_cast<int64_t>((2 * j + 1) * height / (2 * kGrid)) * linesize;
        for (int i = 0; i < kGrid; ++i) sum += row[(2 * i + 1) * width / (2 * kGrid)];
    }
    return static_cast<int>(sum / (kGrid * kGrid));
}

int CBeepOnset::Find(const int16_t* samples, int frames, int channels) {
    int onset = -1;
    for (int i = 0; i < frames; ++i) {
        const int s = samples[static_cast<int64_t>(i) * channels];
        if (s >= m_nLoud || s <= -m_nLoud) {
            // Only the first onset in a buffer is returned. A loud sample resets the quiet count,
            // and the count stops growing at the needed length.
            if (onset < 0 && m_nQuiet >= m_nQuietNeeded) onset = i;
            m_nQuiet = 0;
        } else if (m_nQuiet < m_nQuietNeeded) {
            ++m_nQuiet;
        }
    }
    return onset;
}

}  // namespace kvplayer

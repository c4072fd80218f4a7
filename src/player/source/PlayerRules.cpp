/*
 * Stateless helpers for the player's rules: volume conversion and stepping, time text, accepted
 * URL schemes, audio buffer sizes and fallback formats, chapter and stream cycling, subtitle
 * timing, and drawing a paletted bitmap into an ARGB plane. Input out of range is clamped or
 * refused, and nothing fails by exception.
 */
#include "PlayerRules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

int KvPlayerVolumeFromPercent(int percent) {
    // The product is 64-bit so a large percent cannot overflow. The result rounds down and is
    // clamped, so 150 gives the maximum and a negative percent gives 0.
    const int64_t v = static_cast<int64_t>(percent) * KV_PLAYER_MAX_VOLUME / 100;
    return static_cast<int>(std::clamp<int64_t>(v, 0, KV_PLAYER_MAX_VOLUME));
}

// Rounds down, so converting a volume to percent and back can land lower.
int KvPlayerPercentFromVolume(int volume) { return volume * 100 / KV_PLAYER_MAX_VOLUME; }

int KvPlayerStartVolume(int percent, bool* clamped) {
    const int bounded = std::clamp(percent, 0, 100);
    // 120 sets clamped to true and yields the volume for 100.
    if (clamped) *clamped = bounded != percent;
    return KvPlayerVolumeFromPercent(bounded);
}

int KvPlayerVolumeStep(int volume, int direction) {
    const double step = direction > 0 ? 0.75 : -0.75;
    // Steps 0.75 dB on a decibel scale relative to the maximum. Volume 0 counts as -1000 dB, so a
    // step up rounds to 0 again, and the forced step of one below gives 1.
    const double level = volume > 0 ? 20.0 * std::log10(static_cast<double>(volume) / KV_PLAYER_MAX_VOLUME) : -1000.0;
    int next = static_cast<int>(std::lround(KV_PLAYER_MAX_VOLUME * std::pow(10.0, (level + step) / 20.0)));
    if (next == volume) next = volume + (direction > 0 ? 1 : -1);
    return std::clamp(next, 0, KV_PLAYER_MAX_VOLUME);
}

int64_t KvPlayerWholeSeconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return -1;
    // Keeps the cast inside int64, while NaN and negatives also give -1; 59.9 truncates to 59.
    if (seconds > 9.0e15) return -1;
    return static_cast<int64_t>(seconds);
}

int KvPlayerFormatTime(int64_t seconds, std::span<char, 32> out) {
    if (seconds < 0) seconds = 0;
    // Hours do not wrap: 3725 gives 01:02:05 and 90000 gives 25:00:00. The return is clamped to
    // what fits before the terminator.
    const int n = std::snprintf(out.data(), out.size(), "%02lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                                static_cast<int>((seconds % 3600) / 60), static_cast<int>(seconds % 60));
    return std::clamp(n, 0, static_cast<int>(out.size()) - 1);
}

int KvPlayerFormatDuration(int64_t durationUs, std::span<char, 32> out) {
    return KvPlayerFormatTime(durationUs < 0 ? 0 : durationUs / 1000000, out);
}

// The scheme is the text before the first colon. Every part between '+' signs must match a listed
// name, ignoring case: HLS+https passes, while file fails and http+ fails on its empty last part.
bool KvPlayerUrlAllowed(std::string_view url) {
    static constexpr std::array<std::string_view, 10> kAllowed = {"http", "https", "tcp", "tls",  "rtmp",
                                                                  "rtsp", "rtp",   "udp", "hls",  "crypto"};
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view scheme = url.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    size_t start = 0;
    while (start <= scheme.size()) {
        size_t plus = scheme.find('+', start);
        if (plus == std::string_view::npos) plus = scheme.size();
        const std::string_view part = scheme.substr(start, plus - start);
        bool known = false;
        for (std::string_view allowed : kAllowed) {
            if (part.size() != allowed.size()) continue;
            known = std::equal(part.begin(), part.end(), allowed.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            });
            if (known) break;
        }
        if (!known) return false;
        start = plus + 1;
    }
    return true;
}

int KvPlayerAudioBufferSamples(int rate) {
    int quotient = rate / 30;
    int log2 = 0;
    while (quotient > 1) {
        quotient >>= 1;
        ++log2;
    }
    // The smallest power of two above rate / 30, at least 512: 44100 gives 1470 and then 2048,
    // while 8000 gives 512.
    return std::max(512, 2 << log2);
}

std::vector<KvAudioAttempt> KvPlayerAudioAttempts(int channels, int rate) {
    static constexpr int kNextChannels[] = {0, 0, 1, 6, 2, 6, 4, 6};
    static constexpr int kRates[] = {0, 44100, 48000, 96000, 192000};
    std::vector<KvAudioAttempt> attempts;
    if (channels <= 0 || rate <= 0) return attempts;
    // Starts at the highest listed rate below the requested one, or index 0 when none is below.
    int rateIndex = static_cast<int>(std::size(kRates)) - 1;
    while (rateIndex > 0 && kRates[rateIndex] >= rate) --rateIndex;
    int ch = channels;
    int r = rate;
    // Bounded: each round lowers the channel count or the rate.
    for (int guard = 0; guard < 64; ++guard) {
        attempts.push_back({ch, r});
        // Each channel count steps down through kNextChannels; at 0 the rate drops and the
        // channels restart. Six channels at 48000 give 6, 4, 2 and 1 at 48000, then the same at
        // 44100: eight attempts.
        ch = kNextChannels[std::min(7, ch)];
        if (ch == 0) {
            r = kRates[rateIndex];
            if (rateIndex > 0) --rateIndex;
            ch = channels;
            if (r == 0) break;
        }
    }
    return attempts;
}

int KvPlayerChapterTarget(std::span<const int64_t> startsUs, int64_t positionUs, int direction) {
    const int n = static_cast<int>(startsUs.size());
    if (n == 0 || direction == 0) return -1;
    int current = -1;  // the last chapter that has started
    while (current + 1 < n && startsUs[static_cast<size_t>(current + 1)] <= positionUs) ++current;
    // Chapters starting at 0, 60 and 120 seconds, at 90 seconds: forward gives 2, back gives 0.
    // Stepping forward past the last chapter gives -1.
    const int target = std::max(current + (direction > 0 ? 1 : -1), 0);
    return target < n ? target : -1;
}

int KvPlayerNextStream(int current, std::span<const uint8_t> usable, bool allowNone) {
    const int n = static_cast<int>(usable.size());
    if (current >= n) current = -1;
    // Sound and picture are switched, never turned on: none stays none.
    if (current < 0 && !allowNone) return current;
    // From "none" (or an unknown index) the round starts at the first stream.
    const int from = current < 0 ? -1 : current;
    // With usable {1, 0, 1} and current 0 this returns 2. From 2 it returns -1 when none is
    // allowed; otherwise the loop below wraps to 0.
    for (int index = from + 1; index < n; ++index) {
        if (usable[static_cast<size_t>(index)]) return index;
    }
    // Past the last one: none, where none is a choice.
    if (allowNone) return -1;
    for (int index = 0; index < from; ++index) {
        if (usable[static_cast<size_t>(index)]) return index;
    }
    return current;
}

bool KvSubtitleDue(double clock, const KvSubtitleTimes& sub) {
    // Start and end are milliseconds after pts: pts 10 with startMs 500 is due at 10.5.
    return clock >= sub.pts + static_cast<double>(sub.startMs) / 1000.0;
}

bool KvSubtitleOver(double clock, const KvSubtitleTimes& sub, const KvSubtitleTimes* next) {
    if (clock > sub.pts + static_cast<double>(sub.endMs) / 1000.0) return true;
    return next != nullptr && clock > next->pts + static_cast<double>(next->startMs) / 1000.0;
}

bool KvPlayerWritePalettePicture(const KvArgbPlane& plane, const KvPalettePicture& picture) {
    if (!plane.pixels || !picture.indexes || picture.width <= 0 || picture.height <= 0 ||
        picture.pitch < picture.width || picture.palette.empty())
        return false;
    const int64_t right = static_cast<int64_t>(picture.x) + picture.width;
    const int64_t bottom = static_cast<int64_t>(picture.y) + picture.height;
    // Clipped to the plane: x = -2 with width 10 on a plane 5 wide draws columns 0..4 from source
    // column 2.
    const int x0 = std::max(0, picture.x), x1 = static_cast<int>(std::min<int64_t>(plane.width, right));
    const int y0 = std::max(0, picture.y), y1 = static_cast<int>(std::min<int64_t>(plane.height, bottom));
    const size_t colors = picture.palette.size();
    for (int y = y0; y < y1; ++y) {
        const uint8_t* src = picture.indexes + static_cast<ptrdiff_t>(y - picture.y) * picture.pitch + (x0 - picture.x);
        auto* dst = reinterpret_cast<uint32_t*>(plane.pixels + static_cast<ptrdiff_t>(y) * plane.pitch);
        // An index beyond the palette writes 0.
        for (int x = x0; x < x1; ++x, ++src) dst[x] = *src < colors ? picture.palette[*src] : 0;
    }
    return true;
}

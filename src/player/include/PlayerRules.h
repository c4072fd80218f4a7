#pragma once
// The media player's arithmetic and checks, free of threads, FFmpeg and SDL:
// volume mapping and steps, the position texts reported to controllers, the
// URL check for pushed media, the audio device's open attempts, the stream
// the switch keys go to, when a subtitle is on the screen, and how its
// palette pictures are written into the subtitle plane.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Player volume runs 0..128 (SDL's mixing scale); controllers speak percent.
constexpr int KV_PLAYER_MAX_VOLUME = 128;

// FFmpeg protocols a pushed URL may use, directly or inside a playlist:
// network protocols only. Local files, pipes and the protocols that read
// other URLs' pieces (concat, subfile) are never opened.
inline constexpr const char* KV_PLAYER_PROTOCOL_WHITELIST = "http,https,tcp,tls,rtmp,rtsp,rtp,udp,hls,crypto";

// percent x 128 / 100, truncated toward zero, clamped to 0..128.
int KvPlayerVolumeFromPercent(int percent);
// volume x 100 / 128 (integer division).
int KvPlayerPercentFromVolume(int volume);
// The start-up volume in percent clamped to 0..100 (clamped is set when it
// was out of range) and turned into the player volume.
int KvPlayerStartVolume(int percent, bool* clamped);
// One volume step of 0.75 dB up (direction > 0) or down, at least one unit,
// clamped to 0..128.
int KvPlayerVolumeStep(int volume, int direction);

// Whole seconds of a clock value, truncated toward zero; -1 for a negative
// or unknown (NaN) clock.
int64_t KvPlayerWholeSeconds(double seconds);
// "%02d:%02d:%02d" of whole seconds (hours not limited to two digits);
// "00:00:00" for a negative count. Returns the text's length; `out` holds
// at least 32 bytes.
int KvPlayerFormatTime(int64_t seconds, std::span<char, 32> out);
// The duration text of an input duration in microseconds; unknown
// (negative, or no input) gives "00:00:00".
int KvPlayerFormatDuration(int64_t durationUs, std::span<char, 32> out);

// A pushed URL may be opened: it names a scheme ("name:" before any '/',
// letters, digits, '+', '-', '.'), and every '+'-joined part of the scheme
// is a whitelisted protocol. Local paths, "file:", "pipe:", "concat:",
// "subfile:" and anything unknown are refused.
bool KvPlayerUrlAllowed(std::string_view url);

// The audio device's buffer in sample frames for a wanted rate:
// max(512, 2 x 2^floor(log2(rate / 30))).
int KvPlayerAudioBufferSamples(int rate);

// One way to open the audio device.
struct KvAudioAttempt {
    int channels = 0;
    int rate = 0;
    friend bool operator==(const KvAudioAttempt&, const KvAudioAttempt&) = default;
};
// The attempts in order for a wanted channel count and rate: fewer channels
// first (6 -> 4 -> 2 -> 1 and so on), then each lower standard rate
// (44100, 48000, 96000, 192000 below the wanted one, highest first) again
// with the wanted count.
std::vector<KvAudioAttempt> KvPlayerAudioAttempts(int channels, int rate);

// The stream the switch keys (a, v, c, t) go to. `usable` holds one entry
// per stream of the input: non-zero for a stream of the kind being switched
// that can be played. The next usable stream after `current`, in index
// order and round to the first; `current` itself when there is no other,
// and for sound and picture when none is open (-1: they are switched, not
// turned on).
// With `allowNone` (subtitles) the round passes through "none" (-1) after
// the last usable stream, and from "none" starts at the first.
int KvPlayerNextStream(int current, std::span<const uint8_t> usable, bool allowNone);

// The chapter Page Up (+1) and Page Down (-1) go to, from the chapters' start
// times in order (µs) and the position (µs): the chapter after, or before,
// the one the position is in. Before the first chapter's start the position
// counts as in front of it, so Page Up goes to the first. Page Down from the
// first chapter goes to its start again. -1: no chapter to go to (past the
// last one, or no chapters).
int KvPlayerChapterTarget(std::span<const int64_t> startsUs, int64_t positionUs, int direction);

// When a bitmap subtitle is on the screen. `pts` is when it was queued (s),
// `startMs` and `endMs` its display times after that; `clock` the time of
// the picture on the screen. NaN clocks and times give false.
struct KvSubtitleTimes {
    double pts = 0;
    uint32_t startMs = 0;
    uint32_t endMs = 0;
};
// Due: its start has come.
bool KvSubtitleDue(double clock, const KvSubtitleTimes& sub);
// Over: its end has passed, or the start of the one after it (`next`, null
// when none is queued) has.
bool KvSubtitleOver(double clock, const KvSubtitleTimes& sub, const KvSubtitleTimes* next);

// A 32-bit ARGB plane (the subtitle texture while locked): `pitch` bytes a
// row.
struct KvArgbPlane {
    uint8_t* pixels = nullptr;
    int pitch = 0;
    int width = 0;
    int height = 0;
};
// An 8-bit palette picture placed at (x, y) of the plane (either may be
// negative): `pitch` bytes a row, `palette` 32-bit ARGB entries.
struct KvPalettePicture {
    const uint8_t* indexes = nullptr;
    int pitch = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::span<const uint32_t> palette;
};
// Writes the picture into the plane, clipped to it; indexes past the
// palette are written transparent. False (nothing written) for a picture
// that does not describe itself: no data, empty, or rows shorter than it.
bool KvPlayerWritePalettePicture(const KvArgbPlane& plane, const KvPalettePicture& picture);

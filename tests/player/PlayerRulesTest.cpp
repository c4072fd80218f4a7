// The player's arithmetic and checks: volume mapping and steps, position
// texts, the URL check, the audio device's open attempts, the stream the
// switch keys go to and when a subtitle is shown.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "PlayerRules.h"

// Percent maps onto a 0 to 128 scale. The expected values match dropping the fraction: 33 × 128 /
// 100 = 42.24 gives 42, and 99 gives 126.72, so 126. Out-of-range input clamps, and INT_MAX still
// gives 128.
TEST(PlayerRules, VolumeFromPercent) {
    struct Row {
        int percent, volume;
    } rows[] = {{33, 42}, {100, 128}, {0, 0}, {50, 64}, {1, 1}, {99, 126}, {-5, 0}, {250, 128}, {2147483647, 128}};
    for (const Row& r : rows) EXPECT_EQ(KvPlayerVolumeFromPercent(r.percent), r.volume) << r.percent;
}

// The reverse mapping also drops the fraction: 42 × 100 / 128 = 32.8 gives 32, and 1 gives 0.78,
// so 0. A round trip from 33 percent therefore comes back as 32.
TEST(PlayerRules, PercentFromVolume) {
    struct Row {
        int volume, percent;
    } rows[] = {{42, 32}, {128, 100}, {0, 0}, {64, 50}, {1, 0}, {127, 99}};
    for (const Row& r : rows) EXPECT_EQ(KvPlayerPercentFromVolume(r.volume), r.percent) << r.volume;
    // A controller's SetVolume then GetVolume.
    EXPECT_EQ(KvPlayerPercentFromVolume(KvPlayerVolumeFromPercent(33)), 32);
}

// clamped starts as the opposite of the expected value, so the test shows the function writes the
// flag in both cases. 128 counts as a percent, so it is clamped to 100 and gives volume 128.
TEST(PlayerRules, StartVolumeIsClampedToPercent) {
    struct Row {
        int percent, volume;
        bool clamped;
    } rows[] = {{100, 128, false}, {0, 0, false}, {-1, 0, true}, {128, 128, true}, {75, 96, false}};
    for (const Row& r : rows) {
        bool clamped = !r.clamped;
        EXPECT_EQ(KvPlayerStartVolume(r.percent, &clamped), r.volume) << r.percent;
        EXPECT_EQ(clamped, r.clamped) << r.percent;
    }
}

// Each step multiplies or divides the volume by 10^(0.75/20) and rounds, staying within 0 to 128.
// When rounding lands back on the current value, the step moves one unit instead, so a held key
// never stalls.
TEST(PlayerRules, VolumeStepsByThreeQuartersOfADecibel) {
    struct Row {
        int volume, direction, next;
    } rows[] = {
        {128, +1, 128},  // already at the top
        {128, -1, 117},  // 128 * 10^(-0.75/20) = 117.4
        {117, +1, 128},
        {64, -1, 59},    // 58.7
        {64, +1, 70},    // 69.8
        {0, +1, 1},      // silence has no level: one unit up
        {1, -1, 0},      // 0.917 rounds to 1, the current value: one unit down
        {0, -1, 0},
        {2, +1, 3},      // 2.18 rounds to 2: one unit up
    };
    for (const Row& r : rows) EXPECT_EQ(KvPlayerVolumeStep(r.volume, r.direction), r.next) << r.volume;
}

// KvPlayerWholeSeconds drops the fraction and turns negative and NaN clocks into 0. Hours do not
// wrap at 24: 360000 s prints as 100:00:00.
TEST(PlayerRules, TimeTexts) {
    struct Row {
        double clock;
        const char* text;
    } rows[] = {
        {0.0, "00:00:00"},   {5.99, "00:00:05"},   {59.5, "00:00:59"},  {3723.2, "01:02:03"},
        {-0.5, "00:00:00"},  {NAN, "00:00:00"},    {360000.0, "100:00:00"}, {86399.0, "23:59:59"},
    };
    for (const Row& r : rows) {
        std::array<char, 32> out{};
        KvPlayerFormatTime(KvPlayerWholeSeconds(r.clock), out);
        EXPECT_STREQ(out.data(), r.text) << r.clock;
    }
    struct DurationRow {
        int64_t us;
        const char* text;
    } durations[] = {{20000000, "00:00:20"}, {20999999, "00:00:20"}, {-1, "00:00:00"}, {3723000000LL, "01:02:03"}};
    for (const DurationRow& r : durations) {
        std::array<char, 32> out{};
        KvPlayerFormatDuration(r.us, out);
        EXPECT_STREQ(out.data(), r.text) << r.us;
    }
}

// Only http, https, rtsp, rtmp, udp, rtp and tcp are allowed, in any case, either alone or behind
// an hls+ or crypto+ prefix whose inner scheme must itself be allowed (hls+file is refused). Local
// files, pipe, concat, subfile, data, text without a scheme, text whose part before the colon is
// not a bare scheme, and a drive letter are all refused.
TEST(PlayerRules, OnlyNetworkUrlsArePlayed) {
    struct Row {
        const char* url;
        bool allowed;
    } rows[] = {
        {"http://10.0.0.2:8080/a.mp4", true},
        {"HTTPS://example.invalid/a.mp4", true},
        {"rtsp://10.0.0.2/live", true},
        {"rtmp://10.0.0.2/app/stream", true},
        {"udp://239.0.0.1:1234", true},
        {"rtp://239.0.0.1:1234", true},
        {"tcp://10.0.0.2:9000", true},
        {"hls+http://10.0.0.2/a.m3u8", true},
        {"crypto+http://10.0.0.2/a.ts", true},
        {"file:///etc/passwd", false},
        {"FILE:/etc/passwd", false},
        {"/etc/passwd", false},
        {"a.mp4", false},
        {"pipe:0", false},
        {"concat:http://a/1.ts|http://a/2.ts", false},
        {"subfile,,start,0,end,10,,:http://a/b", false},
        {"hls+file:///tmp/a.m3u8", false},
        {"data:text/plain,abc", false},
        {"http/../x:", false},
        {"", false},
        {":http", false},
        {"C:\\media\\a.mp4", false},
    };
    for (const Row& r : rows) EXPECT_EQ(KvPlayerUrlAllowed(r.url), r.allowed) << r.url;
}

// Each expected size is a power of two that grows with the sample rate: 8000 Hz gives 512 and
// 192000 Hz gives 8192.
TEST(PlayerRules, AudioBufferSamples) {
    struct Row {
        int rate, samples;
    } rows[] = {{44100, 2048}, {48000, 2048}, {8000, 512}, {96000, 4096}, {192000, 8192}, {22050, 1024}};
    for (const Row& r : rows) EXPECT_EQ(KvPlayerAudioBufferSamples(r.rate), r.samples) << r.rate;
}

// The requested pair comes first. The channel count then follows a fixed chain down to 1: 8 goes
// to 6, 6 to 4, 3 to 6, 4 to 2 and 2 to 1. After that, the rate steps down through 96000, 48000
// and 44100, and the chain restarts from the requested count at each rate. 22050 has no lower rate
// to try. Zero channels or a zero rate give no attempts.
TEST(PlayerRules, AudioAttemptsLowerChannelsThenRate) {
    using A = KvAudioAttempt;
    struct Row {
        int channels, rate;
        std::vector<A> attempts;
    } rows[] = {
        {6, 48000, {{6, 48000}, {4, 48000}, {2, 48000}, {1, 48000}, {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}}},
        {2, 44100, {{2, 44100}, {1, 44100}}},
        {1, 96000, {{1, 96000}, {1, 48000}, {1, 44100}}},
        {3, 22050, {{3, 22050}, {6, 22050}, {4, 22050}, {2, 22050}, {1, 22050}}},
        {8, 48000, {{8, 48000}, {6, 48000}, {4, 48000}, {2, 48000}, {1, 48000},
                    {8, 44100}, {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}}},
        {0, 48000, {}},
        {2, 0, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(KvPlayerAudioAttempts(r.channels, r.rate), r.attempts) << r.channels << "@" << r.rate;
}

// The switch moves to the next usable index after the current one and wraps around. With
// allowNone, -1 (none) sits after the last usable stream and leads to the first. An index past the
// end counts as none.
TEST(PlayerRules, NextStreamGoesRoundTheStreamsOfItsKind) {
    struct Row {
        const char* what;
        int current;
        std::vector<uint8_t> usable;
        bool allowNone;
        int next;
    } rows[] = {
        {"the next one", 1, {0, 1, 0, 1}, false, 3},
        {"round to the first", 3, {0, 1, 0, 1}, false, 1},
        {"no other: stays", 2, {0, 0, 1, 0}, false, 2},
        {"none of the kind: stays", 1, {0, 0, 0}, false, 1},
        {"no stream open and no choice of none: stays", -1, {1, 1}, false, -1},
        {"unusable ones are passed over", 0, {1, 0, 0, 1}, false, 3},
        {"subtitles: the next one", 2, {0, 0, 1, 1}, true, 3},
        {"subtitles: after the last comes none", 3, {0, 0, 1, 1}, true, -1},
        {"subtitles: from none the first", -1, {0, 0, 1, 1}, true, 2},
        {"subtitles: the only one, then none", 2, {0, 0, 1}, true, -1},
        {"subtitles: none of them, stays none", -1, {0, 0}, true, -1},
        {"an index past the streams counts as none", 7, {1, 0}, true, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(KvPlayerNextStream(r.current, r.usable, r.allowNone), r.next) << r.what;
}

// Positions and starts are in microseconds. Up goes to the first chapter starting after the
// position, so a position exactly on a start goes to the following chapter, and -1 means none.
// Down goes to the chapter before the one holding the position, or to chapter 0 from the first
// chapter. Before the first chapter, both directions go to it.
TEST(PlayerRules, ChapterKeysGoToTheNextOrPreviousChapter) {
    const std::vector<int64_t> starts{0, 30'000'000, 60'000'000};
    struct Row {
        const char* what;
        std::vector<int64_t> starts;
        int64_t position;
        int direction;
        int target;
    } rows[] = {
        {"up from the first", starts, 5'000'000, 1, 1},
        {"up from a chapter's very start", starts, 30'000'000, 1, 2},
        {"up from the last: nowhere", starts, 70'000'000, 1, -1},
        {"down from the second", starts, 45'000'000, -1, 0},
        {"down from the third", starts, 61'000'000, -1, 1},
        {"down from the first: its start", starts, 5'000'000, -1, 0},
        {"before the first chapter, up goes to it", {10'000'000, 20'000'000}, 2'000'000, 1, 0},
        {"before the first chapter, down goes to it", {10'000'000, 20'000'000}, 2'000'000, -1, 0},
        {"no chapters", {}, 5'000'000, 1, -1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KvPlayerChapterTarget(r.starts, r.position, r.direction), r.target) << r.what;
}

TEST(PlayerRules, SubtitleDueAndOver) {
    const KvSubtitleTimes sub{/*pts=*/10.0, /*startMs=*/500, /*endMs=*/2000};
    const KvSubtitleTimes next{/*pts=*/11.0, /*startMs=*/200, /*endMs=*/1000};
    const KvSubtitleTimes open{/*pts=*/10.0, /*startMs=*/0, /*endMs=*/UINT32_MAX};  // ends with the next one
    struct Row {
        const char* what;
        double clock;
        const KvSubtitleTimes* sub;
        const KvSubtitleTimes* next;
        bool due, over;
    } rows[] = {
        {"before its start", 10.4, &sub, nullptr, false, false},
        {"at its start", 10.5, &sub, nullptr, true, false},
        {"at its end", 12.0, &sub, nullptr, true, false},
        {"past its end", 12.01, &sub, nullptr, true, true},
        {"the next one's start passed", 11.21, &sub, &next, true, true},
        {"the next one not yet started", 11.2, &sub, &next, true, false},
        {"no end of its own: shown until the next", 5000.0, &open, nullptr, true, false},
        {"no end of its own: over with the next", 11.21, &open, &next, true, true},
        {"unknown clock", NAN, &sub, &next, false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(KvSubtitleDue(r.clock, *r.sub), r.due) << r.what;
        EXPECT_EQ(KvSubtitleOver(r.clock, *r.sub, r.next), r.over) << r.what;
    }
}

// A subtitle's palette picture written into the plane: clipped at every
// edge, indexes past the palette transparent, and nothing written for a
// picture that does not describe itself.
TEST(PlayerRules, PalettePictureIsClippedToThePlane) {
    // Each plane row holds 10 words, 2 of them padding past the 8 visible pixels.
    constexpr int kW = 8, kH = 4, kPitchWords = kW + 2;  // rows with padding
    // Fill value for every pixel, so any pixel a call did not write can be told apart afterwards.
    constexpr uint32_t kUntouched = 0xDEADBEEF;
    const uint32_t palette[] = {0xFF112233, 0x80445566};
    // 3 x 2; index 5 is past the palette. Rows 4 bytes apart.
    const uint8_t indexes[] = {0, 1, 5, 9, 1, 0, 1, 9};
    struct Row {
        const char* what;
        KvPalettePicture picture;
        bool written;
        const char* plane[kH];  // '.' untouched, 'a'/'b' palette entries, '0' transparent
    } rows[] = {
        {"inside", {indexes, 4, 2, 1, 3, 2, palette}, true, {"........", "..ab0...", "..bab...", "........"}},
        {"past the top left", {indexes, 4, -1, -1, 3, 2, palette}, true, {"ab......", "........", "........", "........"}},
        {"past the bottom right", {indexes, 4, 6, 3, 3, 2, palette}, true, {"........", "........", "........", "......ab"}},
        {"wholly left of it", {indexes, 4, -3, 0, 3, 2, palette}, true, {"........", "........", "........", "........"}},
        {"wholly past it", {indexes, 4, 20, 20, 3, 2, palette}, true, {"........", "........", "........", "........"}},
        {"rows shorter than the picture", {indexes, 2, 0, 0, 3, 2, palette}, false, {"........", "........", "........", "........"}},
        {"no indexes", {nullptr, 4, 0, 0, 3, 2, palette}, false, {"........", "........", "........", "........"}},
        {"no palette", {indexes, 4, 0, 0, 3, 2, {}}, false, {"........", "........", "........", "........"}},
    };
    for (const Row& r : rows) {
        // A fresh plane for each row, so earlier writes cannot show up in a later case.
        std::vector<uint32_t> pixels(kPitchWords * kH, kUntouched);
        // The pitch is given in bytes: 10 words × 4 = 40.
        const KvArgbPlane plane{reinterpret_cast<uint8_t*>(pixels.data()), kPitchWords * 4, kW, kH};
        EXPECT_EQ(KvPlayerWritePalettePicture(plane, r.picture), r.written) << r.what;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kPitchWords; ++x) {
                const char c = x < kW ? r.plane[y][x] : '.';  // the padding is never written
                const uint32_t want = c == 'a' ? palette[0] : c == 'b' ? palette[1] : c == '0' ? 0u : kUntouched;
                EXPECT_EQ(pixels[y * kPitchWords + x], want) << r.what << " at " << x << "," << y;
            }
        }
    }
}

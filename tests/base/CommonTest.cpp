// Common helpers: directory creation, time texts, time of day, the random generator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "FakeClock.h"
#include "KvCommon.h"
#include "KvLog.h"
#include "LogCapture.h"

namespace {

using TempDir = kv::TempDir;

// True only when stat succeeds and the path is a directory; a regular file at the path gives
// false.
bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mktime reads the fields as local time, and tm_isdst = -1 lets it decide daylight saving itself,
// so the expected values follow whatever zone the test runs in.
int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// A component is created only when a '/' follows it, so "/a/b/c" makes a and a/b but not c. A path
// that already exists still returns 1, and success logs nothing.
TEST(CreateRecursionDirTest, OnlyPartsFollowedByASlashAreMade) {
    TempDir tmp;
    kv::LogCapture log;
    const std::string base = tmp.path();
    EXPECT_EQ(Kv_CreateRecursionDir((base + "/a/b/c").c_str()), 1);
    EXPECT_TRUE(IsDir(base + "/a"));
    EXPECT_TRUE(IsDir(base + "/a/b"));
    EXPECT_FALSE(IsDir(base + "/a/b/c"));

    EXPECT_EQ(Kv_CreateRecursionDir((base + "/x/y/z/").c_str()), 1);
    EXPECT_TRUE(IsDir(base + "/x/y/z"));
    EXPECT_EQ(Kv_CreateRecursionDir((base + "/x/y/z").c_str()), 1);  // already there
    EXPECT_TRUE(log.Entries().empty());
}

// Each failing call returns 0 and adds one error entry, in call order: a null pointer, an empty
// string, and a mkdir below a regular file that fails with ENOTDIR.
TEST(CreateRecursionDirTest, FailuresAreLogged) {
    TempDir tmp;
    kv::LogCapture log;
    EXPECT_EQ(Kv_CreateRecursionDir(nullptr), 0);
    EXPECT_EQ(Kv_CreateRecursionDir(""), 0);
    const std::string file = tmp.path() + "/file";
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(Kv_CreateRecursionDir((file + "/sub/").c_str()), 0);

    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "Kv_CreateRecursionDir failed point null!");
    EXPECT_EQ(entries[1].text, "Kv_CreateRecursionDir failed path invalid!");
    // "file" is in the way: nothing can be made below it.
    EXPECT_EQ(entries[2].text, "Kv_CreateRecursionDir:" + file + " failed error:" + std::to_string(ENOTDIR) + "!");
    for (const auto& e : entries) EXPECT_EQ(e.level, KV_LOG_LEVEL_ERROR);
}

// Kv_CreateDir makes only the last level. A second call on an existing directory returns 1 without
// logging, while a missing parent fails with ENOENT and a file in the way fails with ENOTDIR.
TEST(CreateDirTest, MakesOneLevelAndReportsFailures) {
    TempDir tmp;
    kv::LogCapture log;
    const std::string dir = tmp.path() + "/one";
    EXPECT_EQ(Kv_CreateDir(dir.c_str()), 1);
    EXPECT_TRUE(IsDir(dir));
    EXPECT_EQ(Kv_CreateDir(dir.c_str()), 1);
    EXPECT_TRUE(log.Entries().empty());

    const std::string deep = tmp.path() + "/missing/two";
    EXPECT_EQ(Kv_CreateDir(deep.c_str()), 0);
    EXPECT_EQ(log.Count("Create Dir:" + deep + " failed, error:" + std::to_string(ENOENT) + "!!!"), 1);

    const std::string file = tmp.path() + "/file";
    { std::ofstream(file) << "x"; }
    const std::string under = file + "/three";
    EXPECT_EQ(Kv_CreateDir(under.c_str()), 0);
    EXPECT_EQ(log.Count("Create Dir:" + under + " failed, error:" + std::to_string(ENOTDIR) + "!!!"), 1);
}

TEST(TimeTextTest, FormatsAndParsesLocalTime) {
    const int64_t t = LocalSeconds(2024, 3, 5, 7, 8, 9);
    // The millisecond field has at least two digits: 5 prints as "05" and 123 as "123".
    EXPECT_EQ(Kv_FormatTimeText(t, 5), "2024-03-05 07:08:09:05");
    EXPECT_EQ(Kv_FormatTimeText(t, 123), "2024-03-05 07:08:09:123");
    EXPECT_EQ(Kv_FormatDateText(t), "2024-03-05");
    EXPECT_EQ(Kv_ParseTimeText("2024-03-05 07:08:09:123"), t);
    // Parsing accepts unpadded fields and an absent millisecond part, but a date with no time,
    // text that is not a time, and null all give -1.
    EXPECT_EQ(Kv_ParseTimeText("2024-3-5 7:8:9"), t);
    EXPECT_EQ(Kv_ParseTimeText(Kv_FormatTimeText(t + 86400 * 40, 0).c_str()), t + 86400 * 40);
    EXPECT_EQ(Kv_ParseTimeText("not a time"), -1);
    EXPECT_EQ(Kv_ParseTimeText("2024-03-05"), -1);
    EXPECT_EQ(Kv_ParseTimeText(nullptr), -1);
}

TEST(TimeTextTest, NowComesFromTheProcessClock) {
    // ScopedClock makes the fake clock the process clock for this scope, so the Kv_ time functions
    // below read it instead of the system.
    kv::FakeClock clock(1000, LocalSeconds(2023, 12, 31, 23, 59, 58));
    kv::ScopedClock scoped(&clock);
    clock.SetWall(LocalSeconds(2023, 12, 31, 23, 59, 58), 250);
    int64_t s = 0;
    int ms = 0;
    Kv_GetLocalTimeNow(&s, &ms);
    EXPECT_EQ(s, LocalSeconds(2023, 12, 31, 23, 59, 58));
    EXPECT_EQ(ms, 250);
    EXPECT_EQ(Kv_NowTimeText(), "2023-12-31 23:59:58:250");
    // 23:59:58.250 plus 2000 crosses midnight, so the date text rolls into the new year.
    clock.Advance(2000);
    EXPECT_EQ(Kv_NowDateText(), "2024-01-01");
}

// Runs `body` with TZ set to `tz`, restoring the previous zone afterwards.
template <typename F>
void WithTimeZone(const char* tz, F body) {
    // The string getenv returns may not survive setenv, so it is copied first. A null result means
    // TZ was unset, which is restored with unsetenv rather than by setting an empty zone.
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    // tzset makes the C library re-read TZ; without it the new zone might not be used.
    tzset();
    body();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Re-read the restored zone so later tests see the original one.
    tzset();
}

TEST(TimeOfDayTest, ReportsZoneOffsetAndDaylightFlag) {
    WithTimeZone("UTC0", [] {
        KvTimeOfDay tv;
        EXPECT_EQ(Kv_GetTimeOfDay(&tv), 0);
        EXPECT_EQ(tv.minutesWest, 0);
        EXPECT_EQ(tv.dstFlag, 0);
        EXPECT_GE(tv.microseconds, 0);
        EXPECT_LT(tv.microseconds, 1000000);
        const time_t now = time(nullptr);
        EXPECT_LE(std::llabs(tv.seconds - static_cast<int64_t>(now)), 5);
    });
    // Five and a half hours east of UTC, no daylight saving.
    WithTimeZone("IST-5:30", [] {
        KvTimeOfDay tv;
        EXPECT_EQ(Kv_GetTimeOfDay(&tv), 0);
        // minutesWest counts west as positive, so a zone 5 × 60 + 30 = 330 minutes east gives
        // -330.
        EXPECT_EQ(tv.minutesWest, -330);
        EXPECT_EQ(tv.dstFlag, 0);
    });
    // Always in daylight time: the rule switches on Jan 1 and off on Dec 31 24:00.
    WithTimeZone("EST5EDT4,0/0,J365/25", [] {
        KvTimeOfDay tv;
        EXPECT_EQ(Kv_GetTimeOfDay(&tv), 0);
        // With daylight time in force, the offset is the EDT one of 4 hours, 240 minutes west, not
        // the 300 of standard time.
        EXPECT_EQ(tv.minutesWest, 240);
        EXPECT_EQ(tv.dstFlag, 1);
    });
    // A null output pointer is refused with -1.
    EXPECT_EQ(Kv_GetTimeOfDay(nullptr), -1);
}

// Reference for the generator, written as the lagged-Fibonacci recurrence
// r[i] = r[i-31] + r[i-3]: r[0..30] from the seed, r[31..33] copies of
// r[0..2], and the k-th output is r[k + 344] >> 1.
class ReferenceRandom {
public:
    explicit ReferenceRandom(uint32_t seed) {
        m_r.push_back(seed);
        // Unsigned arithmetic wraps modulo 2^32, so each value is the previous one times
        // 1103515245 plus 12345, mod 2^32.
        for (int i = 1; i < 31; ++i) m_r.push_back(1103515245u * m_r.back() + 12345u);
        for (int i = 31; i < 34; ++i) m_r.push_back(m_r[i - 31]);
    }
    uint32_t Draw() {
        // The recurrence is extended lazily until index m_next + 344 exists. The values from r[34]
        // to r[343], 310 of them, are computed but never returned.
        while (m_r.size() <= m_next + 344) {
            const size_t i = m_r.size();
            m_r.push_back(m_r[i - 31] + m_r[i - 3]);
        }
        // Dropping the low bit leaves 31 bits, which is why every draw is checked to be below
        // 0x80000000.
        return m_r[344 + m_next++] >> 1;
    }

private:
    std::vector<uint32_t> m_r;
    size_t m_next = 0;
};

// Seeds 0 and 0xffffffff are edge values. Seed 0 is used as it stands: its first outputs below
// differ from those of seed 1.
TEST(RandomTest, MatchesTheReferenceForSeveralSeeds) {
    for (uint32_t seed : {1u, 0u, 2u, 12345u, 1700000000u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        KvRandom rng;
        rng.Seed(seed);
        ReferenceRandom ref(seed);
        for (int i = 0; i < 1000; ++i) {
            const uint32_t v = rng.Next();
            ASSERT_EQ(v, ref.Draw()) << "draw " << i;
            ASSERT_LT(v, 0x80000000u);
        }
    }
}

TEST(RandomTest, KnownFirstValues) {
    struct Case {
        uint32_t seed;
        uint32_t first[3];
    };
    const Case cases[] = {
        {1u, {2078917053u, 143302914u, 1027100827u}},
        {0u, {1990395451u, 1950343301u, 404384196u}},
        {12345u, {1720401481u, 2096901210u, 1997223871u}},
    };
    for (const Case& c : cases) {
        KvRandom rng;
        rng.Seed(c.seed);
        for (uint32_t want : c.first) EXPECT_EQ(rng.Next(), want) << c.seed;
    }
}

// A KvRandom that was never seeded gives the same sequence as Seed(1).
TEST(RandomTest, UnseededStateIsTheStandardTable) {
    // The standard table is the state srandom(1) produces.
    KvRandom fresh;
    ReferenceRandom ref(1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(fresh.Next(), ref.Draw());
}

TEST(RandomTest, ThirtyTwoBitValueFromTwoDraws) {
    for (uint32_t seed : {3u, 99u, 4000000000u}) {
        KvRandom rng;
        rng.Seed(seed);
        ReferenceRandom ref(seed);
        for (int i = 0; i < 50; ++i) {
            const uint32_t a = ref.Draw();
            const uint32_t b = ref.Draw();
            // Bits 8 to 23 of the first draw become the upper half and bits 8 to 23 of the second
            // the lower half. The 64-bit shift and the mask drop the bits of a >> 8 that would
            // pass bit 31.
            const uint32_t want = static_cast<uint32_t>((static_cast<uint64_t>(a >> 8) << 16) & 0xffffffffu) |
                                  ((b >> 8) & 0xffffu);
            ASSERT_EQ(rng.Next32(), want);
        }
    }
}

// The process-wide functions share one generator: Kv_SRandom reseeds it, Kv_Random takes one draw
// and Kv_Random32 takes two.
TEST(RandomTest, ProcessWideGenerator) {
    Kv_SRandom(777);
    ReferenceRandom ref(777);
    EXPECT_EQ(Kv_Random(), ref.Draw());
    const uint32_t a = ref.Draw();
    const uint32_t b = ref.Draw();
    // Here the 32-bit shift drops the high bits by itself, giving the same value as the masked
    // form in ThirtyTwoBitValueFromTwoDraws.
    EXPECT_EQ(Kv_Random32(), ((a >> 8) << 16) | ((b >> 8) & 0xffffu));
}

}  // namespace

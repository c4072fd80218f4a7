#pragma once
// Small helpers many components share: directory creation, local time and its
// text forms, time of day, and the random generator that seeds RTP sequence
// numbers and request counters.
//
// The millisecond tick and sleep (Kv_GetTickCount, Kv_Sleep) come from the
// platform clock and are re-exported here.
#include <cstdint>
#include <mutex>
#include <string>

#include "KvClock.h"

// Why an operation failed, for the caller that has to explain it: a short
// text and, where there is one, the system error code. The first reason set
// is kept, so the deepest layer that saw the failure names it and the layers
// above pass it on unchanged.
struct KvFailure {
    int code = 0;        // errno or 0
    char text[192] = {};

    bool Empty() const { return text[0] == '\0'; }
    void Clear() {
        code = 0;
        text[0] = '\0';
    }
    // Sets the reason unless one is already there.
    void Set(int errorCode, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Takes another's reason unless one is already there.
    void From(const KvFailure& other) {
        if (Empty() && !other.Empty()) *this = other;
    }
};

// Creates every directory of `path` that is followed by a "/" (so "a/b/c"
// makes "a" and "a/b", "a/b/c/" makes all three). 1 on success, 0 on failure
// (logged).
int Kv_CreateRecursionDir(const char* path);

// Creates one directory. 1 when it exists or was made, 0 on failure (logged).
int Kv_CreateDir(const char* path);

// Current local time as seconds since 1970 and milliseconds (through the
// process-wide clock).
void Kv_GetLocalTimeNow(int64_t* seconds, int* milliseconds);

// "YYYY-MM-DD hh:mm:ss:ms" of a time (local time; the milliseconds printed
// with at least two digits).
std::string Kv_FormatTimeText(int64_t seconds, int milliseconds);
// "YYYY-MM-DD" of a time (local date).
std::string Kv_FormatDateText(int64_t seconds);
// The same for the current local time.
std::string Kv_NowTimeText();
std::string Kv_NowDateText();
// Parses "Y-M-D h:m:s:ms" (local time) back into seconds since 1970. The
// milliseconds may be left out. -1 when the text does not hold a time.
int64_t Kv_ParseTimeText(const char* text);

struct KvTimeOfDay {
    int64_t seconds = 0;      // since 1970
    int32_t microseconds = 0;
    int32_t minutesWest = 0;  // local time-zone offset, minutes west of UTC
    int32_t dstFlag = 0;      // 1 when daylight-saving time is in effect
};
// Time of day from the system clock with the local time-zone facts. 0.
int Kv_GetTimeOfDay(KvTimeOfDay* out);

// The additive-feedback generator of 4.3BSD random(3): 31 words of state,
// separation 3. A new generator starts from the standard initial table; Seed
// fills the state with the LCG 1103515245 * x + 12345 and discards 310 draws.
// Not thread-safe; the process-wide instance below is.
class KvRandom {
public:
    static constexpr int kDegree = 31;
    static constexpr int kSeparation = 3;

    KvRandom();
    void Seed(uint32_t seed);
    // Next value in 0 .. 2^31 - 1.
    uint32_t Next();
    // A 32-bit value from two draws a and b: ((a >> 8) << 16) | ((b >> 8) & 0xffff).
    uint32_t Next32();

private:
    uint32_t m_state[kDegree];
    int m_front;  // index of the front word
    int m_rear;   // index of the rear word
};

// Process-wide generator (guarded by its own lock).
void Kv_SRandom(uint32_t seed);
uint32_t Kv_Random();
uint32_t Kv_Random32();

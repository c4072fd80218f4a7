/*
 * Provides small process helpers: directory creation that accepts directories already present or
 * made meanwhile, local-time text formatting and parsing in the "YYYY-MM-DD HH:MM:SS:ms" layout, a
 * holder that keeps the first failure, and an additive feedback random generator. Each date and
 * time helper converts through LocalTm, so the text follows the process's local time zone. The
 * Kv_Random functions share one KvRandom behind a mutex, so their calls serialize across threads.
 * A KvRandom used directly has no lock.
 */
#include "KvCommon.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "KvLog.h"

namespace {

// Returns false both when stat fails (err gets its errno) and when the path exists but is not a
// directory (err is 0). Callers tell the two cases apart by err.
bool IsDirectory(const char* path, int* err) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (err) *err = errno;
        return false;
    }
    if (err) *err = 0;
    return S_ISDIR(st.st_mode);
}

// mkdir that counts a directory made meanwhile by someone else as success.
bool MakeDirectory(const char* path) {
    if (mkdir(path, 0777) == 0) return true;
    const int err = errno;
    if (err == EEXIST && IsDirectory(path, nullptr)) return true;
    errno = err;
    return false;
}

// If localtime_r cannot convert the time, the zero-initialised tm is returned as it is.
tm LocalTm(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm lt{};
    localtime_r(&t, &lt);
    return lt;
}

// State of 4.3BSD random(3) before any seeding (the table that srandom(1) produces).
constexpr uint32_t kInitialTable[KvRandom::kDegree] = {
    0x9a319039, 0x32d9c024, 0x9b663182, 0x5da1f342, 0xde3b81e0, 0xdf0a6fb5, 0xf103bc02, 0x48f340fb,
    0x7449e56b, 0xbeb1dbb0, 0xab5c5918, 0x946554fd, 0x8c2e680f, 0xeb3d799f, 0xb11ee0b7, 0x2d436b86,
    0xda672e2a, 0x1588ca88, 0xe369735d, 0x904f35f7, 0xd7158fd6, 0x6fa6f051, 0x616e6b96, 0xac94efdc,
    0x36413f93, 0xc622c298, 0xf5a42ab8, 0x8a88d77b, 0xf5ad9d0e, 0x8999220b, 0x27fb47b9,
};

// g_random starts from kInitialTable, so Kv_Random without an earlier Kv_SRandom gives the same
// sequence on every run.
std::mutex g_randomLock;
KvRandom g_random;  // guarded by g_randomLock

}  // namespace

// Only the first failure is kept: once Empty() is false, later calls change nothing. Text longer
// than the buffer is cut short by vsnprintf.
void KvFailure::Set(int errorCode, const char* fmt, ...) {
    if (!Empty()) return;
    code = errorCode;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
}

// Makes every directory before the last '/', but not the final component. For example, "a/b/c.txt"
// creates "a/b". Returns 1 on success and 0 on failure.
int Kv_CreateRecursionDir(const char* path) {
    if (!path) {
        KVLOG_ERROR("Kv_CreateRecursionDir failed point null!");
        return 0;
    }
    if (!*path) {
        KVLOG_ERROR("Kv_CreateRecursionDir failed path invalid!");
        return 0;
    }
    // Only the parts followed by a "/" are directories to make.
    const std::string_view full(path);
    const size_t last = full.rfind('/');
    // "name" and "/name" have no parent to make, so they succeed at once.
    if (last == std::string_view::npos || last == 0) return 1;
    const std::filesystem::path dirs(full.substr(0, last));
    std::error_code ec;
    std::filesystem::create_directories(dirs, ec);
    if (!ec) return 1;
    // Name the first part that is not a directory, which is what stopped it.
    std::filesystem::path part;
    // The walk stops at the first prefix that is not a directory. If every prefix exists, part
    // ends as the whole of dirs.
    for (const auto& element : dirs) {
        part /= element;
        std::error_code statEc;
        if (!std::filesystem::is_directory(part, statEc)) break;
    }
    KVLOG_ERROR("Kv_CreateRecursionDir:%s failed error:%d!", part.c_str(), ec.value());
    return 0;
}

// Makes only the last directory, so its parent must already exist. Returns 1 when the path is
// already a directory.
int Kv_CreateDir(const char* path) {
    if (!path || !*path) {
        KVLOG_ERROR("Create Dir:%s failed, error:%d!!!", path ? path : "", EINVAL);
        return 0;
    }
    int err = 0;
    if (IsDirectory(path, &err)) return 1;
    // Only ENOENT goes on to mkdir. A path that exists as a file passes here with err 0, and mkdir
    // then fails with EEXIST, which is logged.
    if (err != 0 && err != ENOENT) {
        KVLOG_ERROR("Create Dir:%s failed, error:%d!!!", path, err);
        return 0;
    }
    if (!MakeDirectory(path)) {
        KVLOG_ERROR("Create Dir:%s failed, error:%d!!!", path, errno);
        return 0;
    }
    return 1;
}

void Kv_GetLocalTimeNow(int64_t* seconds, int* milliseconds) {
    kv::CurrentClock().WallTime(seconds, milliseconds);
}

// Milliseconds are printed with %02d after a colon, so 7 ms gives ":07" and 250 ms gives ":250".
std::string Kv_FormatTimeText(int64_t seconds, int milliseconds) {
    const tm lt = LocalTm(seconds);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec, milliseconds);
    return buf;
}

std::string Kv_FormatDateText(int64_t seconds) {
    const tm lt = LocalTm(seconds);
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    return buf;
}

std::string Kv_NowTimeText() {
    int64_t s = 0;
    int ms = 0;
    Kv_GetLocalTimeNow(&s, &ms);
    return Kv_FormatTimeText(s, ms);
}

std::string Kv_NowDateText() {
    int64_t s = 0;
    Kv_GetLocalTimeNow(&s, nullptr);
    return Kv_FormatDateText(s);
}

// Accepts text with or without the millisecond field (6 or 7 conversions), and the milliseconds
// are ignored. tm_isdst -1 lets mktime choose daylight time. Returns -1 for null or short text,
// and mktime's own -1 comes through unchanged.
int64_t Kv_ParseTimeText(const char* text) {
    if (!text) return -1;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    const int n = sscanf(text, "%d-%d-%d %d:%d:%d:%d", &year, &month, &day, &hour, &minute, &second, &ms);
    if (n < 6) return -1;
    tm lt{};
    lt.tm_year = year - 1900;
    lt.tm_mon = month - 1;
    lt.tm_mday = day;
    lt.tm_hour = hour;
    lt.tm_min = minute;
    lt.tm_sec = second;
    lt.tm_isdst = -1;
    const time_t t = mktime(&lt);
    return static_cast<int64_t>(t);
}

int Kv_GetTimeOfDay(KvTimeOfDay* out) {
    if (!out) return -1;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    out->seconds = ts.tv_sec;
    out->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
    const tm lt = LocalTm(ts.tv_sec);
    // tm_gmtoff is seconds east of UTC, so negating gives minutes west: UTC+8 has 28800, which
    // gives -480.
    out->minutesWest = static_cast<int32_t>(-lt.tm_gmtoff / 60);
    out->dstFlag = lt.tm_isdst > 0 ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------------------

KvRandom::KvRandom() : m_front(kSeparation), m_rear(0) {
    // The unseeded state is the fixed table, with front kSeparation ahead of rear.
    memcpy(m_state, kInitialTable, sizeof(m_state));
}

// Fills the table with the linear congruence x*1103515245+12345 (mod 2^32). It then throws away
// 10*kDegree outputs, so the first results are not read straight from that congruence.
void KvRandom::Seed(uint32_t seed) {
    m_state[0] = seed;
    for (int i = 1; i < kDegree; ++i) m_state[i] = 1103515245u * m_state[i - 1] + 12345u;
    m_front = kSeparation;
    m_rear = 0;
    for (int i = 0; i < 10 * kDegree; ++i) Next();
}

// Adds the rear word into the front word and returns the top 31 bits, so results lie in [0, 2^31).
// Both indices move on together and wrap, so they stay kSeparation apart modulo kDegree.
uint32_t KvRandom::Next() {
    m_state[m_front] += m_state[m_rear];
    const uint32_t result = m_state[m_front] >> 1;
    if (++m_front >= kDegree) {
        m_front = 0;
        ++m_rear;
    } else if (++m_rear >= kDegree) {
        m_rear = 0;
    }
    return result;
}

// Uses two draws. Bits 8..23 of the first draw form the high half and bits 8..23 of the second
// form the low half, which covers the whole 32-bit range.
uint32_t KvRandom::Next32() {
    const uint32_t a = Next();
    const uint32_t b = Next();
    return ((a >> 8) << 16) | ((b >> 8) & 0xffffu);
}

// Reseeds the one shared generator, so it changes what every later Kv_Random and Kv_Random32
// caller gets.
void Kv_SRandom(uint32_t seed) {
    std::lock_guard<std::mutex> guard(g_randomLock);
    g_random.Seed(seed);
}

uint32_t Kv_Random() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    return g_random.Next();
}

uint32_t Kv_Random32() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    return g_random.Next32();
}

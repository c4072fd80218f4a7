// The logger's facade: what a logging call does in the calling thread.
//
// A call runs the enable test (with back-pressure when the writer falls far
// behind), formats its message into a pooled record that already holds the
// line prefix, shows it to the observer when one is installed and queues it
// for the writer thread (KvLogWriter.cpp). The console helpers and the
// process-wide manager live here too.
#include "KvLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "KvClock.h"
#include "KvLogManager.h"
#include "KvProcess.h"

namespace kvlog {

std::mutex g_consoleLock;

void ShowText(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(g_consoleLock);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

}  // namespace kvlog

namespace {

using kvlog::kDaySeconds;
using kvlog::kLevelCount;

constexpr const char* kLevelNames[kLevelCount] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO ", "LOG_WARN ",
                                                  "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
constexpr unsigned long long kBackPressureStart = 20000;

// Two-digit texts "00".."99" for the line prefix.
struct DigitPairs {
    char text[100][2];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[i][0] = static_cast<char>('0' + i / 10);
            text[i][1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigits;

inline char* Put2(char* p, int v) {
    p[0] = kDigits.text[v][0];
    p[1] = kDigits.text[v][1];
    return p + 2;
}

inline char* Put3(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 100);
    return Put2(p, v % 100);
}

inline char* Put4(char* p, int v) {
    p = Put2(p, (v / 100) % 100);
    return Put2(p, v % 100);
}

// Unsigned number with at least `minDigits` digits (zero padded).
inline char* PutUnsigned(char* p, unsigned long v, int minDigits) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < minDigits) tmp[n++] = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

struct LocalFields {
    int year, month, day, hour, minute, second;
};

// Local date and time of `seconds`, from a per-thread cache of the current
// day's start that is refreshed when the time leaves that day.
LocalFields LocalTimeCached(int64_t seconds) {
    thread_local int64_t dayStart = INT64_MIN;
    thread_local int year = 0, month = 0, day = 0;
    if (dayStart == INT64_MIN || seconds < dayStart || seconds >= dayStart + kDaySeconds) {
        time_t t = static_cast<time_t>(seconds);
        tm lt{};
        localtime_r(&t, &lt);
        dayStart = seconds - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
        year = lt.tm_year + 1900;
        month = lt.tm_mon + 1;
        day = lt.tm_mday;
    }
    const int inDay = static_cast<int>(seconds - dayStart);
    return {year, month, day, inDay / 3600, (inDay / 60) % 60, inDay % 60};
}

unsigned long ThreadIdCached() {
    thread_local unsigned long tid = kv::CurrentThreadId();
    return tid;
}

// Observer for tests. g_observerOn is the cheap test; the lock keeps the
// observer alive while a call is in progress.
std::atomic<bool> g_observerOn{false};
std::mutex g_observerLock;
KvLogObserver g_observer = nullptr;  // guarded by g_observerLock
void* g_observerUser = nullptr;      // guarded by g_observerLock

}  // namespace

namespace kvlog {

LogerManager& Manager() {
    // Never destroyed: components may log from their own static destructors.
    // The writer is stopped (and its files flushed) at exit instead.
    static LogerManager* manager = [] {
        auto* m = new LogerManager;
        std::atexit([] { Manager().stop(); });
        return m;
    }();
    return *manager;
}

// ---------------------------------------------------------------------------
// Records made in the calling thread.

LogRecord* LogerManager::makeRecord(int loggerId, int level) {
    if (level < KV_LOG_LEVEL_TRACE || level > KV_LOG_LEVEL_FATAL) return nullptr;
    LogRecord* r = allocRecord();
    if (!r) return nullptr;
    r->next = nullptr;
    r->type = RECORD_MESSAGE;
    r->loggerId = loggerId;
    r->level = level;
    kv::CurrentClock().WallTime(&r->seconds, &r->milliseconds);
    r->threadId = ThreadIdCached();

    // "[YYYY-MM-DD HH:MM:SS.mmm] [tid] [LOG_XXXXX] "
    const LocalFields t = LocalTimeCached(r->seconds);
    char* p = r->text;
    *p++ = '[';
    p = Put4(p, t.year);
    *p++ = '-';
    p = Put2(p, t.month);
    *p++ = '-';
    p = Put2(p, t.day);
    *p++ = ' ';
    p = Put2(p, t.hour);
    *p++ = ':';
    p = Put2(p, t.minute);
    *p++ = ':';
    p = Put2(p, t.second);
    *p++ = '.';
    p = Put3(p, r->milliseconds);
    *p++ = ']';
    *p++ = ' ';
    *p++ = '[';
    p = PutUnsigned(p, r->threadId, 4);
    *p++ = ']';
    *p++ = ' ';
    *p++ = '[';
    memcpy(p, kLevelNames[level], 9);
    p += 9;
    *p++ = ']';
    *p++ = ' ';
    *p = '\0';
    r->len = static_cast<size_t>(p - r->text);
    r->prefixLen = r->len;
    return r;
}

void LogerManager::pushRecord(LogRecord* r, const char* file, int line) {
    // Room for the text, "\r\n" and the terminating zero.
    const size_t limit = KV_LOG_RECORD_MAX - 3;
    if (r->len > limit) r->len = limit;
    if (file && r->loggerId >= 0 && r->loggerId < LOGGER_MAX &&
        m_loggers[r->loggerId].fileLine.load(std::memory_order_relaxed)) {
        const char* base = file;
        for (const char* q = file; *q; ++q)
            if (*q == '/' || *q == '\\') base = q + 1;
        char tail[300];
        int n = snprintf(tail, sizeof(tail), " [%.255s:%d]", base, line);
        if (n > 0) {
            size_t take = std::min(static_cast<size_t>(n), sizeof(tail) - 1);
            take = std::min(take, limit - r->len);
            memcpy(r->text + r->len, tail, take);
            r->len += take;
        }
    }
    r->text[r->len++] = '\r';
    r->text[r->len++] = '\n';
    r->text[r->len] = '\0';
    queueRecord(r);
}

bool LogerManager::prePushLog(int loggerId, int level) {
    if (!passes(loggerId, level)) return false;
    // Back-pressure: when the writer has fallen far behind, producers sleep
    // with a probability and a length that grow with the backlog.
    const unsigned long long queued = m_queued.load(std::memory_order_relaxed);
    if (queued > kBackPressureStart) {
        unsigned long long t = (queued - kBackPressureStart) * 100 / kBackPressureStart;
        if (t > 100) t = 100;
        thread_local std::minstd_rand rng(static_cast<unsigned>(ThreadIdCached()));
        if (rng() % 100 < t) kv::CurrentClock().SleepMs(static_cast<uint32_t>(t));
    }
    return true;
}

}  // namespace kvlog

using kvlog::LogerManager;
using kvlog::LogRecord;
using kvlog::Manager;

ILog4zManager* ILog4zManager::getInstance() { return &Manager(); }

bool KvLogIsEnabled(int loggerId, int level) {
    if (loggerId == KV_LOG_MAIN_LOGGER && g_observerOn.load(std::memory_order_relaxed)) return true;
    return Manager().prePushLog(loggerId, level);
}

void KvLogWrite(int loggerId, int level, const char* file, int line, const char* fmt, ...) {
    LogerManager& m = Manager();
    const bool observe = loggerId == KV_LOG_MAIN_LOGGER && g_observerOn.load(std::memory_order_relaxed);
    const bool queue = m.passes(loggerId, level);
    if ((!observe && !queue) || !fmt) return;
    LogRecord* r = m.makeRecord(loggerId, level);
    if (!r) return;

    // Leave room for "\r\n" and the terminating zero.
    const size_t room = KV_LOG_RECORD_MAX - 3 - r->len;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(r->text + r->len, room + 1, fmt, ap);
    va_end(ap);
    if (n > 0) r->len += std::min(static_cast<size_t>(n), room);
    r->text[r->len] = '\0';

    if (observe) {
        std::lock_guard<std::mutex> guard(g_observerLock);
        if (g_observer) g_observer(g_observerUser, level, r->text + r->prefixLen);
    }
    if (queue)
        m.pushRecord(r, file, line);
    else
        m.freeRecord(r);
}

void KvLogSetObserver(KvLogObserver observer, void* user) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_observer = observer;
    g_observerUser = user;
    g_observerOn.store(observer != nullptr);
}

void CKvLog::Startup() {
    static std::once_flag once;
    std::call_once(once, [] { Manager().enableLogger(KV_LOG_MAIN_LOGGER, false); });
}

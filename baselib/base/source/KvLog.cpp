// The process-wide logger: record cache, queue, writer thread, rotating files.
//
// A logging call runs the enable test, formats its message in the calling
// thread into a pooled record that already holds the line prefix, and queues
// it. One writer thread takes records off the queue, prints them to the
// console and appends them to the logger's current file, rotating the file
// by size and by day. Settings changed while the writer runs travel through
// the same queue, so they apply in order with the messages around them.
#include "KvLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "KvClock.h"
#include "KvProcess.h"

namespace {

constexpr int kLevelCount = 7;
constexpr const char* kLevelNames[kLevelCount] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO ", "LOG_WARN ",
                                                  "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
// ANSI colours for INFO cyan, WARN yellow, ERROR red, ALARM green, FATAL magenta.
constexpr const char* kLevelColours[kLevelCount] = {nullptr,      nullptr,      "\033[36m", "\033[33m",
                                                    "\033[31m",   "\033[32m",   "\033[35m"};
constexpr const char* kColourReset = "\033[0m";

constexpr const char* kMainLoggerKey = "Debug";
constexpr const char* kDefaultPath = "./log/";
constexpr unsigned kDefaultLimitMb = 100;
constexpr size_t kFreeCacheMax = 200;
constexpr unsigned long long kBackPressureStart = 20000;
constexpr int kWriterIdleMs = 50;
constexpr int kStartWaitMs = 3000;
constexpr size_t kReserveMinFiles = 8;
constexpr int64_t kDaySeconds = 86400;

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

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Directory form used for a logger path: backslashes become slashes and a
// slash ends the path.
std::string FixPath(std::string_view in) {
    std::string p(in);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p.back() != '/') p.push_back('/');
    return p;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes every directory of `dir` that is followed by a slash.
void MakeDirectories(const std::string& dir) {
    for (size_t pos = dir.find('/'); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        if (pos == 0) continue;
        const std::string part = dir.substr(0, pos);
        if (!IsDirectory(part)) mkdir(part.c_str(), 0777);
    }
}

// Console output; every print holds this lock so lines never interleave.
std::mutex g_consoleLock;

void ShowText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ShowText(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(g_consoleLock);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Small lock, semaphore and thread helpers of the manager.

class LockHelper {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

using AutoLock = std::lock_guard<LockHelper>;

class SemHelper {
public:
    void post() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
        m_cond.notify_one();
    }
    // Takes one post, waiting at most `timeoutMs` (real time) for it.
    bool wait(int timeoutMs) {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_cond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; }))
            return false;
        --m_count;
        return true;
    }
    void reset() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_count = 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;  // guarded by m_mutex
};

class ThreadHelper {
public:
    virtual ~ThreadHelper() = default;
    bool startThread() {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    bool joinable() const { return m_thread.joinable(); }
    void waitThread() {
        if (m_thread.joinable()) m_thread.join();
    }

protected:
    virtual void run() = 0;

private:
    std::thread m_thread;
};

// ---------------------------------------------------------------------------

enum RecordType : int { RECORD_MESSAGE = 0, RECORD_SETTING = 1 };

enum SettingId : int {
    SET_ENABLE,
    SET_NAME,
    SET_PATH,
    SET_LEVEL,
    SET_FILELINE,
    SET_DISPLAY,
    SET_OUTFILE,
    SET_LIMITSIZE,
    SET_MONTHDIR,
    SET_RESERVE,
};

struct LogRecord {
    LogRecord* next = nullptr;
    int type = RECORD_MESSAGE;
    int loggerId = 0;
    int level = 0;
    int64_t seconds = 0;
    int milliseconds = 0;
    unsigned long threadId = 0;
    int setting = 0;       // settings record: which setting
    long long value = 0;   // settings record: numeric value (texts go in `text`)
    size_t prefixLen = 0;  // message starts here
    size_t len = 0;        // bytes of `text` in use (the terminating zero not counted)
    char text[KV_LOG_RECORD_MAX];
};

struct LoggerInfo {
    // Read by logging threads without a lock.
    std::atomic<bool> enable{false};
    std::atomic<int> level{KV_LOG_LEVEL_DEBUG};
    std::atomic<bool> fileLine{true};

    // Guarded by the manager's m_settingsLock.
    std::string key;
    std::string name;
    std::string path = kDefaultPath;
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    unsigned limitsizeMb = kDefaultLimitMb;
    long long reserveSeconds = 0;

    // Writer thread only (and the manager before the writer starts).
    FILE* file = nullptr;
    unsigned long long curSize = 0;
    unsigned curIndex = 0;
    int64_t dayStart = 0;
    bool written = false;
    std::deque<std::pair<int64_t, std::string>> history;  // files made: creation time, path
};

// One logger's settings as read from configuration text.
struct ParsedLogger {
    std::string key;
    std::string name;
    std::string path = kDefaultPath;
    int level = KV_LOG_LEVEL_DEBUG;
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    unsigned limitsizeMb = kDefaultLimitMb;
    bool fileLine = true;
    bool enable = false;
    long long reserveSeconds = 0;
};

class LogerManager final : public ILog4zManager, public ThreadHelper {
public:
    LogerManager();
    ~LogerManager() override;

    bool config(const char* configPath) override;
    bool configFromString(const char* configContent) override;
    int createLogger(const char* key) override;
    int findLogger(const char* key) override;
    bool start() override;
    bool stop() override;
    bool prePushLog(int loggerId, int level) override;

    bool enableLogger(int loggerId, bool enable) override;
    bool setLoggerName(int loggerId, const char* name) override;
    bool setLoggerPath(int loggerId, const char* path) override;
    bool setLoggerLevel(int loggerId, int level) override;
    bool setLoggerFileLine(int loggerId, bool enable) override;
    bool setLoggerDisplay(int loggerId, bool enable) override;
    bool setLoggerOutFile(int loggerId, bool enable) override;
    bool setLoggerLimitsize(int loggerId, unsigned int limitsizeMb) override;
    bool setLoggerMonthdir(int loggerId, bool enable) override;
    bool setLoggerReserveTime(int loggerId, long long seconds) override;
    bool setAutoUpdate(int intervalSeconds) override;
    bool updateConfig() override;
    bool isLoggerEnable(int loggerId) override;

    unsigned long long getStatusTotalWriteCount() override { return m_writeCount.load(); }
    unsigned long long getStatusTotalWriteBytes() override { return m_writeBytes.load(); }
    unsigned long long getStatusTotalPushQueue() override { return m_pushCount.load(); }
    unsigned long long getStatusTotalPopQueue() override { return m_popCount.load(); }
    unsigned int getStatusActiveLoggers() override;

    // The enable test without back-pressure.
    bool passes(int loggerId, int level) const {
        if (!m_running.load(std::memory_order_acquire)) return false;
        if (loggerId < 0 || loggerId > m_lastId.load(std::memory_order_acquire)) return false;
        if (level < KV_LOG_LEVEL_TRACE || level > KV_LOG_LEVEL_FATAL) return false;
        const LoggerInfo& l = m_loggers[loggerId];
        return l.enable.load(std::memory_order_relaxed) && level >= l.level.load(std::memory_order_relaxed);
    }

    LogRecord* makeRecord(int loggerId, int level);
    void pushRecord(LogRecord* record, const char* file, int line);
    void freeRecord(LogRecord* record);

protected:
    void run() override;

private:
    LogRecord* allocRecord();
    void queueRecord(LogRecord* record);
    bool queueSetting(int loggerId, int setting, long long value, std::string_view text);
    bool setSetting(int loggerId, int setting, long long value, std::string_view text);
    void applySetting(LoggerInfo& l, int setting, long long value, std::string_view text);
    void resetLogger(LoggerInfo& l, const std::string& key);

    bool parseConfig(std::string_view text, std::vector<ParsedLogger>& out);
    bool applyConfig(const std::vector<ParsedLogger>& loggers);
    bool configFromStringImpl(std::string_view text);
    bool configImpl(const char* configPath);
    static bool readFile(const std::string& path, std::string& out);

    // Writer thread.
    void writeRecord(LogRecord* record);
    bool openLogger(LoggerInfo& l, const LogRecord* record);
    void closeLogger(LoggerInfo& l);
    void printConsole(const LogRecord* record);

    // Fixed logger table; ids 0..m_lastId are in use.
    LoggerInfo m_loggers[LOGGER_MAX];
    std::atomic<int> m_lastId{0};
    LockHelper m_settingsLock;  // guards logger creation and the settings in LoggerInfo

    std::string m_processName;  // set once in the constructor
    std::string m_pid;          // "%06u", set once in the constructor

    // Queue of records for the writer.
    LockHelper m_queueLock;
    LogRecord* m_queueHead = nullptr;  // guarded by m_queueLock
    LogRecord* m_queueTail = nullptr;  // guarded by m_queueLock
    std::atomic<unsigned long long> m_queued{0};

    // Cache of free records.
    LockHelper m_freeLock;
    LogRecord* m_freeHead = nullptr;  // guarded by m_freeLock
    size_t m_freeCount = 0;           // guarded by m_freeLock

    std::atomic<unsigned long long> m_pushCount{0};
    std::atomic<unsigned long long> m_popCount{0};
    std::atomic<unsigned long long> m_writeCount{0};
    std::atomic<unsigned long long> m_writeBytes{0};

    // Writer state.
    LockHelper m_startLock;              // serialises start and stop
    std::atomic<bool> m_running{false};  // set by the writer, cleared by stop
    std::atomic<bool> m_stopping{false};
    bool m_colour = false;  // set by start before the writer runs; read by the writer
    SemHelper m_startSem;
    SemHelper m_idleSem;

    // Configuration file and automatic reload.
    LockHelper m_configLock;
    std::string m_configFile;                 // guarded by m_configLock
    std::atomic<int> m_autoUpdateSeconds{0};  // 0: no automatic reload
    uint32_t m_lastUpdateMs = 0;              // writer thread only
    bool m_displayed = false;                 // writer thread only: console written since the last flush
};

LogerManager::LogerManager() {
    const std::string program = kv::ProgramPath();
    std::string name = program.substr(program.find_last_of("/\\") == std::string::npos
                                          ? 0
                                          : program.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    m_processName = name.empty() ? "process" : name;

    char pid[32];
    snprintf(pid, sizeof(pid), "%06u", kv::ProcessId());
    m_pid = pid;

    resetLogger(m_loggers[0], kMainLoggerKey);
    m_loggers[0].enable.store(true);
}

LogerManager::~LogerManager() {
    stop();
    auto drop = [](LogRecord* r) {
        while (r) {
            LogRecord* next = r->next;
            delete r;
            r = next;
        }
    };
    drop(m_queueHead);
    drop(m_freeHead);
}

void LogerManager::resetLogger(LoggerInfo& l, const std::string& key) {
    l.key = key;
    l.name = key;
    l.path = kDefaultPath;
    l.level.store(KV_LOG_LEVEL_DEBUG);
    l.display = true;
    l.outfile = true;
    l.monthdir = false;
    l.limitsizeMb = kDefaultLimitMb;
    l.fileLine.store(true);
    l.enable.store(false);
    l.reserveSeconds = 0;
}

int LogerManager::findLogger(const char* key) {
    if (!key) return -1;
    AutoLock guard(m_settingsLock);
    const int last = m_lastId.load();
    for (int i = 0; i <= last; ++i)
        if (m_loggers[i].key == key) return i;
    return -1;
}

int LogerManager::createLogger(const char* key) {
    if (!key || !*key) return -1;
    AutoLock guard(m_settingsLock);
    const int last = m_lastId.load();
    for (int i = 0; i <= last; ++i)
        if (m_loggers[i].key == key) return i;
    if (last + 1 >= LOGGER_MAX) {
        ShowText("log4z: CreateLogger can not create|writeover, because loggerid need < LOGGER_MAX! \r\n");
        return -1;
    }
    resetLogger(m_loggers[last + 1], key);
    m_lastId.store(last + 1, std::memory_order_release);
    return last + 1;
}

unsigned int LogerManager::getStatusActiveLoggers() {
    unsigned n = 0;
    const int last = m_lastId.load();
    for (int i = 0; i <= last; ++i) n += m_loggers[i].enable.load() ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// Records.

LogRecord* LogerManager::allocRecord() {
    {
        AutoLock guard(m_freeLock);
        if (m_freeHead) {
            LogRecord* r = m_freeHead;
            m_freeHead = r->next;
            --m_freeCount;
            r->next = nullptr;
            return r;
        }
    }
    return new (std::nothrow) LogRecord;
}

void LogerManager::freeRecord(LogRecord* record) {
    if (!record) return;
    {
        AutoLock guard(m_freeLock);
        if (m_freeCount < kFreeCacheMax) {
            record->next = m_freeHead;
            m_freeHead = record;
            ++m_freeCount;
            return;
        }
    }
    delete record;
}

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

void LogerManager::queueRecord(LogRecord* r) {
    r->next = nullptr;
    {
        AutoLock guard(m_queueLock);
        if (m_queueTail)
            m_queueTail->next = r;
        else
            m_queueHead = r;
        m_queueTail = r;
        m_queued.fetch_add(1, std::memory_order_relaxed);
    }
    m_pushCount.fetch_add(1, std::memory_order_relaxed);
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

// ---------------------------------------------------------------------------
// Settings.

void LogerManager::applySetting(LoggerInfo& l, int setting, long long value, std::string_view text) {
    switch (setting) {
    case SET_ENABLE: l.enable.store(value != 0); break;
    case SET_NAME:
    case SET_PATH: {
        // A new name or directory starts a new series of files (index 0,
        // and the keeping time applies to the files of the new series).
        std::string& field = setting == SET_NAME ? l.name : l.path;
        const std::string next = setting == SET_NAME ? std::string(text) : FixPath(text);
        if (field != next) {
            field = next;
            closeLogger(l);
            l.curIndex = 0;
            l.history.clear();
        }
        break;
    }
    case SET_LEVEL: l.level.store(static_cast<int>(value)); break;
    case SET_FILELINE: l.fileLine.store(value != 0); break;
    case SET_DISPLAY: l.display = value != 0; break;
    case SET_OUTFILE: l.outfile = value != 0; break;
    case SET_LIMITSIZE: l.limitsizeMb = static_cast<unsigned>(value); break;
    case SET_MONTHDIR: l.monthdir = value != 0; break;
    case SET_RESERVE: l.reserveSeconds = value; break;
    default: break;
    }
}

bool LogerManager::queueSetting(int loggerId, int setting, long long value, std::string_view text) {
    LogRecord* r = allocRecord();
    if (!r) return false;
    r->type = RECORD_SETTING;
    r->loggerId = loggerId;
    r->setting = setting;
    r->value = value;
    const size_t n = std::min(text.size(), sizeof(r->text) - 1);
    if (n > 0) memcpy(r->text, text.data(), n);
    r->text[n] = '\0';
    r->len = n;
    queueRecord(r);
    return true;
}

// Applied by the writer when it runs (in order with queued messages), at once otherwise.
bool LogerManager::setSetting(int loggerId, int setting, long long value, std::string_view text) {
    if (loggerId < 0 || loggerId > m_lastId.load()) return false;
    if (m_running.load()) return queueSetting(loggerId, setting, value, text);
    AutoLock guard(m_settingsLock);
    applySetting(m_loggers[loggerId], setting, value, text);
    return true;
}

bool LogerManager::enableLogger(int loggerId, bool enable) {
    if (loggerId < 0 || loggerId > m_lastId.load()) return false;
    // Switching on takes effect at once; the queued copy keeps the final
    // state right when an earlier "off" is still waiting in the queue.
    if (enable) m_loggers[loggerId].enable.store(true);
    return setSetting(loggerId, SET_ENABLE, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerName(int loggerId, const char* name) {
    if (!name || !*name) return false;
    return setSetting(loggerId, SET_NAME, 0, name);
}

bool LogerManager::setLoggerPath(int loggerId, const char* path) {
    if (!path) return false;
    return setSetting(loggerId, SET_PATH, 0, path);
}

bool LogerManager::setLoggerLevel(int loggerId, int level) {
    if (level < KV_LOG_LEVEL_TRACE || level > KV_LOG_LEVEL_FATAL) return false;
    return setSetting(loggerId, SET_LEVEL, level, {});
}

bool LogerManager::setLoggerFileLine(int loggerId, bool enable) {
    return setSetting(loggerId, SET_FILELINE, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerDisplay(int loggerId, bool enable) {
    return setSetting(loggerId, SET_DISPLAY, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerOutFile(int loggerId, bool enable) {
    return setSetting(loggerId, SET_OUTFILE, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerLimitsize(int loggerId, unsigned int limitsizeMb) {
    return setSetting(loggerId, SET_LIMITSIZE, limitsizeMb, {});
}

bool LogerManager::setLoggerMonthdir(int loggerId, bool enable) {
    return setSetting(loggerId, SET_MONTHDIR, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerReserveTime(int loggerId, long long seconds) {
    return setSetting(loggerId, SET_RESERVE, seconds, {});
}

bool LogerManager::isLoggerEnable(int loggerId) {
    if (loggerId < 0 || loggerId > m_lastId.load()) return false;
    return m_loggers[loggerId].enable.load();
}

bool LogerManager::setAutoUpdate(int intervalSeconds) {
    m_autoUpdateSeconds.store(intervalSeconds > 0 ? intervalSeconds : 0);
    return true;
}

// ---------------------------------------------------------------------------
// Configuration.

bool LogerManager::readFile(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

bool LogerManager::parseConfig(std::string_view text, std::vector<ParsedLogger>& out) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);

    ParsedLogger* current = nullptr;
    std::string currentKey;
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;

        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string key(Trim(line.substr(1, line.size() - 2)));
            if (key == "debug") key = kMainLoggerKey;
            current = nullptr;
            for (auto& p : out)
                if (p.key == key) current = &p;
            if (current) {
                ShowText("log4z configure warning: duplicate logger key:[%s] at line: %d \r\n", key.c_str(),
                         lineNo);
            } else {
                ParsedLogger p;
                p.key = key;
                p.name = key;
                p.enable = key == kMainLoggerKey;
                out.push_back(std::move(p));
                current = &out.back();
            }
            currentKey = key;
            continue;
        }

        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string setting = ToLower(Trim(line.substr(0, eq)));
        const std::string value(Trim(line.substr(eq + 1)));
        if (!current) {
            ShowText("log4z configure warning: not found current logger name:[%s] at line:%d, key=%s, value=%s \r\n",
                     currentKey.c_str(), lineNo, setting.c_str(), value.c_str());
            continue;
        }
        const std::string lower = ToLower(value);
        const bool on = !(lower == "false" || lower == "0");
        if (setting == "name") {
            current->name = value;
        } else if (setting == "path") {
            current->path = FixPath(value);
        } else if (setting == "level") {
            if (lower == "trace" || lower == "all")
                current->level = KV_LOG_LEVEL_TRACE;
            else if (lower == "debug")
                current->level = KV_LOG_LEVEL_DEBUG;
            else if (lower == "info")
                current->level = KV_LOG_LEVEL_INFO;
            else if (lower == "warn" || lower == "warning")
                current->level = KV_LOG_LEVEL_WARN;
            else if (lower == "error")
                current->level = KV_LOG_LEVEL_ERROR;
            else if (lower == "alarm")
                current->level = KV_LOG_LEVEL_ALARM;
            else if (lower == "fatal")
                current->level = KV_LOG_LEVEL_FATAL;
        } else if (setting == "display") {
            current->display = on;
        } else if (setting == "outfile") {
            current->outfile = on;
        } else if (setting == "monthdir") {
            current->monthdir = on;
        } else if (setting == "limitsize") {
            current->limitsizeMb = static_cast<unsigned>(atoi(value.c_str()));
        } else if (setting == "fileline") {
            current->fileLine = on;
        } else if (setting == "enable") {
            current->enable = on;
        } else if (setting == "reserve") {
            current->reserveSeconds = atoll(value.c_str());
        }
    }
    return true;
}

bool LogerManager::applyConfig(const std::vector<ParsedLogger>& loggers) {
    for (const ParsedLogger& p : loggers) {
        const int id = createLogger(p.key.c_str());
        if (id < 0) continue;
        setLoggerName(id, p.name.c_str());
        setLoggerPath(id, p.path.c_str());
        setLoggerLevel(id, p.level);
        setLoggerFileLine(id, p.fileLine);
        setLoggerDisplay(id, p.display);
        setLoggerOutFile(id, p.outfile);
        setLoggerLimitsize(id, p.limitsizeMb);
        setLoggerMonthdir(id, p.monthdir);
        setLoggerReserveTime(id, p.reserveSeconds);
        enableLogger(id, p.enable);
    }
    return true;
}

bool LogerManager::configFromStringImpl(std::string_view text) {
    try {
        std::vector<ParsedLogger> loggers;
        if (!parseConfig(text, loggers)) return false;
        return applyConfig(loggers);
    } catch (...) {
        return false;  // out of memory: the configuration is not applied
    }
}

bool LogerManager::config(const char* configPath) {
    try {
        return configImpl(configPath);
    } catch (...) {
        return false;
    }
}

bool LogerManager::configImpl(const char* configPath) {
    const std::string path = configPath ? configPath : "";
    {
        AutoLock guard(m_configLock);
        if (!m_configFile.empty()) {
            ShowText(" !!! !!! !!! !!!\r\n");
            ShowText(" !!! !!! log4z configure error: too many calls to Config. the old config file=%s,  the new "
                     "config file=%s !!! !!! \r\n",
                     m_configFile.c_str(), path.c_str());
            ShowText(" !!! !!! !!! !!!\r\n");
            return false;
        }
    }
    std::string content;
    if (path.empty() || !readFile(path, content)) {
        ShowText(" !!! !!! !!! !!!\r\n");
        ShowText(" !!! !!! log4z load config file error. filename=%s  !!! !!! \r\n", path.c_str());
        ShowText(" !!! !!! !!! !!!\r\n");
        return false;
    }
    {
        AutoLock guard(m_configLock);
        m_configFile = path;
    }
    return configFromStringImpl(content);
}

bool LogerManager::configFromString(const char* configContent) {
    if (!configContent) return false;
    return configFromStringImpl(configContent);
}

bool LogerManager::updateConfig() {
    std::string path;
    {
        AutoLock guard(m_configLock);
        path = m_configFile;
    }
    if (path.empty()) return false;
    std::string content;
    if (!readFile(path, content)) {
        ShowText(" !!! !!! !!! !!!\r\n");
        ShowText(" !!! !!! log4z load config file error. filename=%s  !!! !!! \r\n", path.c_str());
        ShowText(" !!! !!! !!! !!!\r\n");
        return false;
    }
    return configFromStringImpl(content);
}

// ---------------------------------------------------------------------------
// Start, stop and the writer thread.

bool LogerManager::start() {
    AutoLock guard(m_startLock);
    if (joinable()) {
        ShowText("log4z already start \r\n");
        return false;
    }
    m_stopping.store(false);
    // Colours only when standard output is a terminal.
    m_colour = isatty(fileno(stdout)) != 0;
    m_startSem.reset();
    m_idleSem.reset();
    if (!startThread()) {
        ShowText("log4z: create log4z thread error! \r\n");
        return false;
    }
    m_startSem.wait(kStartWaitMs);
    return m_running.load();
}

bool LogerManager::stop() {
    AutoLock guard(m_startLock);
    if (!joinable()) return false;
    ShowText("log4z stopping \r\n");
    m_running.store(false);
    m_stopping.store(true);
    m_idleSem.post();
    waitThread();
    return true;
}

void LogerManager::run() {
    m_lastUpdateMs = Kv_GetTickCount();
    m_running.store(true, std::memory_order_release);
    m_startSem.post();

    for (;;) {
        LogRecord* batch;
        {
            AutoLock guard(m_queueLock);
            batch = m_queueHead;
            m_queueHead = m_queueTail = nullptr;
        }
        while (batch) {
            LogRecord* next = batch->next;
            try {
                if (batch->type == RECORD_SETTING) {
                    if (batch->loggerId >= 0 && batch->loggerId <= m_lastId.load()) {
                        AutoLock settings(m_settingsLock);
                        applySetting(m_loggers[batch->loggerId], batch->setting, batch->value,
                                     std::string_view(batch->text, batch->len));
                    }
                } else {
                    writeRecord(batch);
                }
            } catch (...) {
                // Out of memory while naming a file: this record is lost, the writer goes on.
            }
            freeRecord(batch);
            // Counted once handled, so a caller that sees every push popped
            // knows the output happened.
            m_queued.fetch_sub(1, std::memory_order_relaxed);
            m_popCount.fetch_add(1, std::memory_order_release);
            batch = next;
        }

        bool empty;
        {
            AutoLock guard(m_queueLock);
            empty = m_queueHead == nullptr;
        }
        if (!empty) continue;

        // Idle: flush what was written, close files of disabled loggers.
        {
            AutoLock settings(m_settingsLock);
            const int last = m_lastId.load();
            for (int i = 0; i <= last; ++i) {
                LoggerInfo& l = m_loggers[i];
                if (l.file && l.written) {
                    fflush(l.file);
                    l.written = false;
                }
                if (l.file && !l.enable.load()) closeLogger(l);
            }
        }
        if (m_displayed) {
            std::lock_guard<std::mutex> console(g_consoleLock);
            fflush(stdout);
            m_displayed = false;
        }
        if (m_stopping.load()) {
            AutoLock guard(m_queueLock);
            if (m_queueHead == nullptr) break;
            continue;
        }
        m_idleSem.wait(kWriterIdleMs);

        const int interval = m_autoUpdateSeconds.load();
        if (interval > 0 && Kv_GetTickCount() - m_lastUpdateMs >= static_cast<uint32_t>(interval) * 1000u) {
            m_lastUpdateMs = Kv_GetTickCount();
            updateConfig();
        }
    }

    AutoLock settings(m_settingsLock);
    for (int i = 0; i <= m_lastId.load(); ++i) closeLogger(m_loggers[i]);
}

void LogerManager::printConsole(const LogRecord* r) {
    std::lock_guard<std::mutex> guard(g_consoleLock);
    const char* c = m_colour ? kLevelColours[r->level] : nullptr;
    if (c) {
        // Colour the text, not the line end.
        fputs(c, stdout);
        fwrite(r->text, 1, r->len >= 2 ? r->len - 2 : r->len, stdout);
        fputs(kColourReset, stdout);
        fputs("\r\n", stdout);
    } else {
        fwrite(r->text, 1, r->len, stdout);
    }
}

void LogerManager::writeRecord(LogRecord* r) {
    if (r->loggerId < 0 || r->loggerId > m_lastId.load()) return;
    AutoLock settings(m_settingsLock);
    LoggerInfo& l = m_loggers[r->loggerId];
    if (!l.enable.load() || r->level < l.level.load()) return;
    if (l.display) {
        printConsole(r);
        m_displayed = true;
    }
    if (l.outfile && openLogger(l, r)) {
        const size_t n = fwrite(r->text, 1, r->len, l.file);
        if (n != r->len) {
            closeLogger(l);
        } else {
            l.curSize += n;
            l.written = true;
        }
    }
    m_writeCount.fetch_add(1, std::memory_order_relaxed);
    m_writeBytes.fetch_add(r->len, std::memory_order_relaxed);
}

void LogerManager::closeLogger(LoggerInfo& l) {
    if (l.file) {
        fclose(l.file);
        l.file = nullptr;
    }
    l.written = false;
}

bool LogerManager::openLogger(LoggerInfo& l, const LogRecord* r) {
    if (l.file) {
        const bool sameDay = r->seconds >= l.dayStart && r->seconds < l.dayStart + kDaySeconds;
        const bool tooBig = l.curSize > static_cast<unsigned long long>(l.limitsizeMb) * 1048576ull;
        if (!sameDay) {
            l.curIndex = 0;
            closeLogger(l);
        } else if (tooBig) {
            ++l.curIndex;
            closeLogger(l);
        }
    }
    if (l.file) return true;

    time_t t = static_cast<time_t>(r->seconds);
    tm lt{};
    localtime_r(&t, &lt);
    l.dayStart = r->seconds - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);

    std::string dir = l.path;
    if (l.monthdir) {
        char month[32];
        snprintf(month, sizeof(month), "%04d_%02d/", lt.tm_year + 1900, lt.tm_mon + 1);
        dir += month;
    }
    MakeDirectories(dir);

    char name[512];
    snprintf(name, sizeof(name), "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log", m_processName.c_str(), l.name.c_str(),
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, m_pid.c_str(), l.curIndex);
    const std::string path = dir + name;

    l.file = fopen(path.c_str(), "ab");
    if (!l.file) {
        ShowText("!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n");
        ShowText("log4z: can not open log file %s. \r\n", path.c_str());
        ShowText("!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n");
        l.outfile = false;
        return false;
    }
    fseek(l.file, 0, SEEK_END);
    const long size = ftell(l.file);
    l.curSize = size > 0 ? static_cast<unsigned long long>(size) : 0;
    l.written = false;

    // Delete the oldest files past their keeping time once 8 or more exist.
    if (l.reserveSeconds > 0 && l.history.size() >= kReserveMinFiles) {
        int64_t now = 0;
        kv::CurrentClock().WallTime(&now, nullptr);
        while (!l.history.empty() && now - l.history.front().first > l.reserveSeconds) {
            if (l.history.front().second != path) ::remove(l.history.front().second.c_str());
            l.history.pop_front();
        }
    }
    if (l.history.empty() || l.history.back().second != path) l.history.emplace_back(r->seconds, path);
    return true;
}

// ---------------------------------------------------------------------------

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

// Observer for tests. g_observerOn is the cheap test; the lock keeps the
// observer alive while a call is in progress.
std::atomic<bool> g_observerOn{false};
std::mutex g_observerLock;
KvLogObserver g_observer = nullptr;  // guarded by g_observerLock
void* g_observerUser = nullptr;      // guarded by g_observerLock

}  // namespace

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

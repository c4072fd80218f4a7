#pragma once
// The logger's manager: the logger table, the record cache and queue, and
// the writer thread. Private to the logger's sources.
//
// The sources split its work by concern:
//   KvLog.cpp         the facade: the calls behind the KVLOG_* macros (the
//                     enable test with back-pressure, formatting in the
//                     calling thread), the observer, the console, and the
//                     process-wide manager
//   KvLogManager.cpp  the logger table, the record cache and queue, and the
//                     settings (applied at once, or queued to the writer)
//   KvLogWriter.cpp   the writer thread: start, stop, console output and the
//                     rotating files
//   KvLogConfig.cpp   configuration text and files (KvLogConfig.h)
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KvEvent.h"
#include "KvLog.h"
#include "KvLogConfig.h"
#include "KvMutex.h"
#include "KvThread.h"

namespace kvlog {

constexpr int kLevelCount = 7;
constexpr int64_t kDaySeconds = 86400;

// Console output; every print holds g_consoleLock so lines never interleave.
// A std::mutex is constant-initialised, so the console works from any static
// initialiser, whatever the order in which the sources' globals are made.
extern std::mutex g_consoleLock;
void ShowText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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

class LogerManager final : public ILog4zManager {
public:
    LogerManager();
    ~LogerManager() override;
    LogerManager(const LogerManager&) = delete;
    LogerManager& operator=(const LogerManager&) = delete;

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

private:
    LogRecord* allocRecord();
    void queueRecord(LogRecord* record);
    bool queueSetting(int loggerId, int setting, long long value, std::string_view text);
    bool setSetting(int loggerId, int setting, long long value, std::string_view text);
    void applySetting(LoggerInfo& l, int setting, long long value, std::string_view text);
    void resetLogger(LoggerInfo& l, const std::string& key);

    bool applyConfig(const std::vector<ParsedLogger>& loggers);
    bool configFromStringImpl(std::string_view text);
    bool configImpl(const char* configPath);

    // Writer thread.
    static int WriterMain(void* self);
    static void WriterStop(void* self);
    void run();
    void requestStop();
    void writeRecord(LogRecord* record);
    bool openLogger(LoggerInfo& l, const LogRecord* record);
    void closeLogger(LoggerInfo& l);
    void printConsole(const LogRecord* record);

    // Fixed logger table; ids 0..m_lastId are in use.
    LoggerInfo m_loggers[LOGGER_MAX];
    std::atomic<int> m_lastId{0};
    CKvMutexX m_settingsLock;  // guards logger creation and the settings in LoggerInfo

    std::string m_processName;  // set once in the constructor
    std::string m_pid;          // "%06u", set once in the constructor

    // Queue of records for the writer.
    CKvMutexX m_queueLock;
    LogRecord* m_queueHead = nullptr;  // guarded by m_queueLock
    LogRecord* m_queueTail = nullptr;  // guarded by m_queueLock
    std::atomic<unsigned long long> m_queued{0};

    // Cache of free records.
    CKvMutexX m_freeLock;
    LogRecord* m_freeHead = nullptr;  // guarded by m_freeLock
    size_t m_freeCount = 0;           // guarded by m_freeLock

    std::atomic<unsigned long long> m_pushCount{0};
    std::atomic<unsigned long long> m_popCount{0};
    std::atomic<unsigned long long> m_writeCount{0};
    std::atomic<unsigned long long> m_writeBytes{0};

    // Writer state. The thread and the events belong to start and stop,
    // which m_startLock serialises; the writer itself only posts and waits.
    CKvMutexX m_startLock;
    std::atomic<bool> m_running{false};  // set by the writer, cleared by stop
    std::atomic<bool> m_stopping{false};
    bool m_colour = false;  // set by start before the writer runs; read by the writer
    CKvThread m_writer;
    CKvEvent m_startEvent;  // posted by the writer once it runs
    CKvEvent m_wakeEvent;   // posted by stop: ends the writer's idle wait at once
    CKvEvent m_exitEvent;   // posted by the writer as its last act

    // Configuration file and automatic reload.
    CKvMutexX m_configLock;
    std::string m_configFile;                 // guarded by m_configLock
    std::atomic<int> m_autoUpdateSeconds{0};  // 0: no automatic reload
    uint32_t m_lastUpdateMs = 0;              // writer thread only
    bool m_displayed = false;                 // writer thread only: console written since the last flush
};

// The process-wide manager, made on first use and never destroyed.
LogerManager& Manager();

}  // namespace kvlog

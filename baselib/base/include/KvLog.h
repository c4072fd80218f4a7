#pragma once
// Process-wide logging.
//
// Every message of the receiver goes to logger 0 at one of seven levels. A
// call first runs the enable test (logger valid and enabled, writer running,
// level at least the logger's level) and does nothing more when it fails, so
// a disabled logger costs one test per call. Otherwise the message is
// formatted in the calling thread into a pooled record of at most 8192 bytes
// and queued for the writer thread, which prints it to the console and
// appends it to rotating files under the logger's directory.
//
// The application disables logger 0 at start-up (CKvLog::Startup) and never
// starts the writer, so in normal use logging is a no-op.
#include <cstddef>
#include <cstdint>

enum KvLogLevel : int {
    KV_LOG_LEVEL_TRACE = 0,
    KV_LOG_LEVEL_DEBUG = 1,
    KV_LOG_LEVEL_INFO = 2,
    KV_LOG_LEVEL_WARN = 3,
    KV_LOG_LEVEL_ERROR = 4,
    KV_LOG_LEVEL_ALARM = 5,
    KV_LOG_LEVEL_FATAL = 6,
};

constexpr int LOGGER_MAX = 20;
constexpr int KV_LOG_MAIN_LOGGER = 0;
constexpr size_t KV_LOG_RECORD_MAX = 8192;

// The enable test. Also applies back-pressure when the writer falls behind.
bool KvLogIsEnabled(int loggerId, int level);

// Formats and queues one message. Callers use the KVLOG_* macros, which run
// the enable test first.
void KvLogWrite(int loggerId, int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define KVLOG_AT(level, ...)                                                        \
    do {                                                                            \
        if (KvLogIsEnabled(KV_LOG_MAIN_LOGGER, (level)))                            \
            KvLogWrite(KV_LOG_MAIN_LOGGER, (level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define KVLOG_TRACE(...) KVLOG_AT(KV_LOG_LEVEL_TRACE, __VA_ARGS__)
#define KVLOG_DEBUG(...) KVLOG_AT(KV_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define KVLOG_INFO(...) KVLOG_AT(KV_LOG_LEVEL_INFO, __VA_ARGS__)
#define KVLOG_WARN(...) KVLOG_AT(KV_LOG_LEVEL_WARN, __VA_ARGS__)
#define KVLOG_ERROR(...) KVLOG_AT(KV_LOG_LEVEL_ERROR, __VA_ARGS__)
#define KVLOG_ALARM(...) KVLOG_AT(KV_LOG_LEVEL_ALARM, __VA_ARGS__)
#define KVLOG_FATAL(...) KVLOG_AT(KV_LOG_LEVEL_FATAL, __VA_ARGS__)

// Observer of formatted messages, called synchronously in the logging thread
// with the message text alone (no prefix, no line end). While an observer is
// installed the enable test passes for logger 0 whatever the writer's state;
// tests use it to see which messages a component emits.
using KvLogObserver = void (*)(void* user, int level, const char* message);
void KvLogSetObserver(KvLogObserver observer, void* user);

// The manager: loggers, configuration and the writer thread.
//
// Configuration text: "#" comment lines; "[key]" starts a logger (created when
// new; "debug" means logger 0, "Debug"); then "setting = value" lines with the
// settings name, path (default "./log/"), level (trace/all, debug, info,
// warn/warning, error, alarm, fatal), display, outfile, monthdir, limitsize
// (MB, default 100), fileline, enable and reserve (seconds to keep files,
// 0 = keep all). Switches are off for "false" and "0", on otherwise. A logger
// named in the text gets the defaults for every setting the text leaves out.
//
// Settings changed while the writer runs are queued and applied by it in
// order with the messages around them; switching a logger on applies at once.
// Files are named "<process>_<name>_<YYYYMMDDhhmm>_<pid %06u>_<index %03u>.log"
// and rotate when they pass limitsize or the day changes.
class ILog4zManager {
public:
    virtual ~ILog4zManager() = default;
    static ILog4zManager* getInstance();

    virtual bool config(const char* configPath) = 0;
    virtual bool configFromString(const char* configContent) = 0;
    virtual int createLogger(const char* key) = 0;  // id, or -1
    virtual int findLogger(const char* key) = 0;    // id, or -1
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool prePushLog(int loggerId, int level) = 0;  // the enable test

    virtual bool enableLogger(int loggerId, bool enable) = 0;
    virtual bool setLoggerName(int loggerId, const char* name) = 0;
    virtual bool setLoggerPath(int loggerId, const char* path) = 0;
    virtual bool setLoggerLevel(int loggerId, int level) = 0;
    virtual bool setLoggerFileLine(int loggerId, bool enable) = 0;
    virtual bool setLoggerDisplay(int loggerId, bool enable) = 0;
    virtual bool setLoggerOutFile(int loggerId, bool enable) = 0;
    virtual bool setLoggerLimitsize(int loggerId, unsigned int limitsizeMb) = 0;
    virtual bool setLoggerMonthdir(int loggerId, bool enable) = 0;
    virtual bool setLoggerReserveTime(int loggerId, long long seconds) = 0;
    virtual bool setAutoUpdate(int intervalSeconds) = 0;
    virtual bool updateConfig() = 0;
    virtual bool isLoggerEnable(int loggerId) = 0;

    virtual unsigned long long getStatusTotalWriteCount() = 0;
    virtual unsigned long long getStatusTotalWriteBytes() = 0;
    virtual unsigned long long getStatusTotalPushQueue() = 0;
    virtual unsigned long long getStatusTotalPopQueue() = 0;
    virtual unsigned int getStatusActiveLoggers() = 0;
};

// The facade the rest of the system uses.
class CKvLog {
public:
    virtual ~CKvLog() = default;
    // Disables logger 0 (once per process); the application calls it first thing.
    static void Startup();
};

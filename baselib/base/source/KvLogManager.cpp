// The logger's manager: the logger table, the record cache and queue shared
// by logging threads and the writer, and the settings.
//
// A setting changed while the writer runs travels through the record queue,
// so that it applies in order with the messages around it; otherwise it
// applies at once.
#include "KvLogManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "KvProcess.h"

namespace kvlog {

namespace {
// At most this many freed records are kept for reuse; freeRecord deletes the rest.
constexpr size_t kFreeCacheMax = 200;
}  // namespace

LogerManager::LogerManager() {
    m_writer.SetName("KvLogWriter");
    const std::string program = kv::ProgramPath();
    // Keeps what follows the last slash or backslash, then cuts from the last dot. Example:
    // /opt/app/server.bin gives server, a.b.c gives a.b; an empty result becomes "process".
    std::string name = program.substr(program.find_last_of("/\\") == std::string::npos
                                          ? 0
                                          : program.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    m_processName = name.empty() ? "process" : name;

    char pid[32];
    // Zero-padded to at least six digits: process 4321 gives 004321.
    snprintf(pid, sizeof(pid), "%06u", kv::ProcessId());
    m_pid = pid;

    // Slot 0 is the main logger; m_lastId starts at 0, so it is in use at once and is the only
    // logger enabled by default.
    resetLogger(m_loggers[0], kMainLoggerKey);
    m_loggers[0].enable.store(true);
}

LogerManager::~LogerManager() {
    // Stopping first lets the writer drain the queue and close its files; the records left in the
    // queue and the free cache are then deleted.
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

// Same defaults as ParsedLogger; the writer's file state (file, index, history) is left as it is.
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

// Linear search over ids 0..m_lastId; a null or unknown key gives -1.
int LogerManager::findLogger(const char* key) {
    if (!key) return -1;
    CKvMutex guard(&m_settingsLock);
    const int last = m_lastId.load();
    for (int i = 0; i <= last; ++i)
        if (m_loggers[i].key == key) return i;
    return -1;
}

int LogerManager::createLogger(const char* key) {
    // A null or empty key gives -1; an existing key returns its id, so reloads reuse slots.
    if (!key || !*key) return -1;
    CKvMutex guard(&m_settingsLock);
    const int last = m_lastId.load();
    for (int i = 0; i <= last; ++i)
        if (m_loggers[i].key == key) return i;
    if (last + 1 >= LOGGER_MAX) {
        ShowText("log4z: CreateLogger can not create|writeover, because loggerid need < LOGGER_MAX! \r\n");
        return -1;
    }
    // The slot is filled before m_lastId is published with release, so a logging thread reading it
    // with acquire in passes sees the new logger's fields. Example: last 2 fills slot 3 and
    // returns 3.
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
// Record cache and queue.

LogRecord* LogerManager::allocRecord() {
    {
        CKvMutex guard(&m_freeLock);
        if (m_freeHead) {
            LogRecord* r = m_freeHead;
            m_freeHead = r->next;
            --m_freeCount;
            // A reused record keeps its old field values; only next is cleared, so each caller
            // sets the fields it uses.
            r->next = nullptr;
            return r;
        }
    }
    // Out of memory gives nullptr, which callers must check.
    return new (std::nothrow) LogRecord;
}

void LogerManager::freeRecord(LogRecord* record) {
    if (!record) return;
    {
        CKvMutex guard(&m_freeLock);
        if (m_freeCount < kFreeCacheMax) {
            record->next = m_freeHead;
            m_freeHead = record;
            ++m_freeCount;
            return;
        }
    }
    delete record;
}

void LogerManager::queueRecord(LogRecord* r) {
    // Appending at the tail keeps records in push order for the writer. m_queued counts records
    // waiting and the writer lowers it once each is handled; m_pushCount counts every push and
    // never falls.
    r->next = nullptr;
    {
        CKvMutex guard(&m_queueLock);
        if (m_queueTail)
            m_queueTail->next = r;
        else
            m_queueHead = r;
        m_queueTail = r;
        m_queued.fetch_add(1, std::memory_order_relaxed);
    }
    m_pushCount.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Settings.

void LogerManager::applySetting(LoggerInfo& l, int setting, long long value, std::string_view text) {
    // Every caller holds m_settingsLock: setSetting while the writer is stopped, the writer's loop
    // otherwise.
    switch (setting) {
    case SET_ENABLE: l.enable.store(value != 0); break;
    case SET_NAME:
    case SET_PATH: {
        // A new name or directory starts a new series of files (index 0,
        // and the keeping time applies to the files of the new series).
        std::string& field = setting == SET_NAME ? l.name : l.path;
        // Paths are compared after FixLogPath, so ./log and ./log/ count as equal and keep the
        // open file.
        const std::string next = setting == SET_NAME ? std::string(text) : FixLogPath(text);
        if (field != next) {
            field = next;
            closeLogger(l);
            l.curIndex = 0;
            l.history.clear();
        }
        break;
    }
    // No range check here; setLoggerLevel checks it before calling.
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
    // With no free record and no memory the setting is dropped and false returned.
    if (!r) return false;
    r->type = RECORD_SETTING;
    r->loggerId = loggerId;
    r->setting = setting;
    r->value = value;
    // Longer text is cut to sizeof(text) - 1 bytes and zero-terminated; len holds the kept length.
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
    // While the writer runs, true means queued, not yet applied; readers see the old value until
    // the writer reaches this record.
    if (m_running.load()) return queueSetting(loggerId, setting, value, text);
    CKvMutex guard(&m_settingsLock);
    applySetting(m_loggers[loggerId], setting, value, text);
    return true;
}

bool LogerManager::enableLogger(int loggerId, bool enable) {
    if (loggerId < 0 || loggerId > m_lastId.load()) return false;
    // Switching on takes effect at once; the queued copy keeps the final
    // state right when an earlier "off" is still waiting in the queue.
    if (enable) m_loggers[loggerId].enable.store(true);
    // Switching off waits in the queue, so messages queued before it are still written.
    return setSetting(loggerId, SET_ENABLE, enable ? 1 : 0, {});
}

bool LogerManager::setLoggerName(int loggerId, const char* name) {
    // An empty name is refused.
    if (!name || !*name) return false;
    return setSetting(loggerId, SET_NAME, 0, name);
}

bool LogerManager::setLoggerPath(int loggerId, const char* path) {
    // An empty path is accepted; FixLogPath turns it into "/".
    if (!path) return false;
    return setSetting(loggerId, SET_PATH, 0, path);
}

bool LogerManager::setLoggerLevel(int loggerId, int level) {
    // Out-of-range levels are refused here, since applySetting stores any value.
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
    // A keeping time of 0 or less turns off deleting old files.
    return setSetting(loggerId, SET_RESERVE, seconds, {});
}

bool LogerManager::isLoggerEnable(int loggerId) {
    if (loggerId < 0 || loggerId > m_lastId.load()) return false;
    // Reads the atomic directly: a switch-on shows at once, a queued switch-off only once the
    // writer applies it.
    return m_loggers[loggerId].enable.load();
}

bool LogerManager::setAutoUpdate(int intervalSeconds) {
    // Zero or a negative interval stores 0, which turns automatic reload off; the writer reads it
    // on each idle pass.
    m_autoUpdateSeconds.store(intervalSeconds > 0 ? intervalSeconds : 0);
    return true;
}

}  // namespace kvlog

// The logger's writer thread: it takes records off the queue, prints them to
// the console and appends them to the logger's current file, rotating the
// file by size and by day, and applies queued settings in order with the
// messages around them.
//
// The thread is a CKvThread. Start and stop wait on CKvEvents: the writer
// posts m_startEvent once it runs and m_exitEvent as its last act; stop
// posts m_wakeEvent so that the writer leaves its idle wait at once. Each
// event is a one-shot flag (several posts before a wait count as one), which
// is all these need: the writer drains the whole queue on every pass and
// tests its stop flag before it waits again.
#include "KvLogManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "KvClock.h"
#include "KvProcess.h"

namespace kvlog {

namespace {

// ANSI colours for INFO cyan, WARN yellow, ERROR red, ALARM green, FATAL magenta.
constexpr const char* kLevelColours[kLevelCount] = {nullptr,      nullptr,      "\033[36m", "\033[33m",
                                                    "\033[31m",   "\033[32m",   "\033[35m"};
constexpr const char* kColourReset = "\033[0m";

constexpr int kWriterIdleMs = 50;
constexpr int kStartWaitMs = 3000;
constexpr size_t kReserveMinFiles = 8;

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

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop.
//
// CKvThread and CKvEvent log their own failures through this logger, from
// inside start and stop. That is safe: a logging call never takes
// m_startLock, and while the writer is not running its enable test fails
// (only an installed observer sees the message), so it neither waits for
// start nor queues anything. The events are created here rather than in the
// constructor because a failing Create logs, and logging from the
// constructor would re-enter Manager() while it is being made.

bool LogerManager::start() {
    CKvMutex guard(&m_startLock);
    if (m_writer.IsAlive()) {
        ShowText("log4z already start \r\n");
        return false;
    }
    m_stopping.store(false);
    // Colours only when standard output is a terminal.
    m_colour = isatty(fileno(stdout)) != 0;
    // Create opens an event (again) and leaves it reset.
    if (!m_startEvent.Create() || !m_wakeEvent.Create() || !m_exitEvent.Create() ||
        !m_writer.Create(&LogerManager::WriterMain, &LogerManager::WriterStop, this)) {
        ShowText("log4z: create log4z thread error! \r\n");
        return false;
    }
    m_startEvent.WaitTime(kStartWaitMs);
    return m_running.load();
}

bool LogerManager::stop() {
    CKvMutex guard(&m_startLock);
    if (!m_writer.IsAlive()) return false;
    ShowText("log4z stopping \r\n");
    m_running.store(false);
    requestStop();
    // The writer drains the queue before it returns, however long that
    // takes: wait for it without a limit, as a join does. CKvThread::Close
    // alone would give up after its own limit and detach a writer still
    // busy with a backlog, losing the records left and letting a new start
    // race the old writer. Once the exit event is posted, Close only joins.
    m_exitEvent.Wait();
    m_writer.Close();
    return true;
}

// The stop notifier CKvThread::Close calls; stop has made the same request
// already, and a second one changes nothing.
void LogerManager::requestStop() {
    m_stopping.store(true);
    m_wakeEvent.Post();
}

int LogerManager::WriterMain(void* self) {
    static_cast<LogerManager*>(self)->run();
    return 0;
}

void LogerManager::WriterStop(void* self) { static_cast<LogerManager*>(self)->requestStop(); }

// ---------------------------------------------------------------------------
// The writer thread.

void LogerManager::run() {
    m_lastUpdateMs = Kv_GetTickCount();
    m_running.store(true, std::memory_order_release);
    m_startEvent.Post();

    for (;;) {
        LogRecord* batch;
        {
            CKvMutex guard(&m_queueLock);
            batch = m_queueHead;
            m_queueHead = m_queueTail = nullptr;
        }
        while (batch) {
            LogRecord* next = batch->next;
            try {
                if (batch->type == RECORD_SETTING) {
                    if (batch->loggerId >= 0 && batch->loggerId <= m_lastId.load()) {
                        CKvMutex settings(&m_settingsLock);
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
            CKvMutex guard(&m_queueLock);
            empty = m_queueHead == nullptr;
        }
        if (!empty) continue;

        // Idle: flush what was written, close files of disabled loggers.
        {
            CKvMutex settings(&m_settingsLock);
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
            CKvMutex guard(&m_queueLock);
            if (m_queueHead == nullptr) break;
            continue;
        }
        m_wakeEvent.WaitTime(kWriterIdleMs);

        const int interval = m_autoUpdateSeconds.load();
        if (interval > 0 && Kv_GetTickCount() - m_lastUpdateMs >= static_cast<uint32_t>(interval) * 1000u) {
            m_lastUpdateMs = Kv_GetTickCount();
            updateConfig();
        }
    }

    {
        CKvMutex settings(&m_settingsLock);
        for (int i = 0; i <= m_lastId.load(); ++i) closeLogger(m_loggers[i]);
    }
    m_exitEvent.Post();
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
    CKvMutex settings(&m_settingsLock);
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
}  // namespace kvlog

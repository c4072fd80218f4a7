// The logger: enable test, line layout, files and rotation, console output,
// settings while running, the observer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KvLog.h"
#include "KvProcess.h"
#include "LogCapture.h"
#include "LogTestUtil.h"

using kvtest::ListFiles;
using kvtest::LocalSeconds;
using kvtest::LogFileName;
using kvtest::ReadAll;
using kvtest::SplitLines;

namespace {

// The seven levels in rising order. TerminalGetsColouredLevels indexes seven-entry tables by these
// values, so they are expected to run from 0 to 6; -1 and 7 are treated as invalid.
constexpr int kAllLevels[] = {KV_LOG_LEVEL_TRACE, KV_LOG_LEVEL_DEBUG, KV_LOG_LEVEL_INFO, KV_LOG_LEVEL_WARN,
                              KV_LOG_LEVEL_ERROR, KV_LOG_LEVEL_ALARM, KV_LOG_LEVEL_FATAL};

// Formats the calling thread's id with at least four digits, zero-padded, as it appears in a
// line's second bracket. It matches only records written from the thread that calls it.
std::string ThreadIdText() {
    char buf[32];
    snprintf(buf, sizeof(buf), "%04lu", kv::CurrentThreadId());
    return buf;
}

// The manager is one instance for the whole process and keeps its settings and running state
// between tests. So each test gets a fresh scratch directory, logger 0 reset to the ResetLogger
// defaults under the name "Debug", and a writer stopped on entry and exit.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_log->stop();
        kvtest::ResetLogger(0, m_tmp.dir(), "Debug");
    }
    void TearDown() override { m_log->stop(); }

    // Waits (bounded) until the writer has taken every queued record.
    void WaitDrained() {
        // Compares the pop counter with the push counter every 5 ms and gives up silently after
        // 1000 tries (about 5 s). A timeout shows up only in the test's later checks.
        for (int i = 0; i < 1000 && m_log->getStatusTotalPopQueue() < m_log->getStatusTotalPushQueue(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // All lines of the single file the logger wrote.
    std::vector<std::string> OnlyFileLines() {
        // EXPECT reports a wrong count, then the empty result makes the caller's own size ASSERT
        // stop the test.
        const auto files = ListFiles(m_tmp.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        return SplitLines(ReadAll(m_tmp.dir() + files[0]));
    }

    kvtest::TempDir m_tmp;
    ILog4zManager* m_log = ILog4zManager::getInstance();
    // Every record's time comes from this clock, so file names never depend
    // on when the test runs.
    kv::FakeClock m_clock{1000, LocalSeconds(2024, 6, 1, 12, 0, 0)};
    // Installs m_clock for the fixture's lifetime. Declared after m_clock, it is built after the
    // clock and torn down before it.
    kv::ScopedClock m_scopedClock{&m_clock};
};

// Logger 0 is enabled at DEBUG but the writer is not started, so every level reports disabled and
// neither the macro nor KvLogWrite prints. ObserverSeesTheMessageTextOnly shows a LogCapture
// changing that answer.
TEST_F(LogTest, WriterNotStartedLogsNothingAtAnyLevel) {
    testing::internal::CaptureStdout();
    for (int level : kAllLevels) {
        EXPECT_FALSE(KvLogIsEnabled(0, level)) << level;
        KVLOG_AT(level, "dropped %d", level);
        KvLogWrite(0, level, __FILE__, __LINE__, "dropped too %d", level);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Nothing was queued either: starting and stopping the writer makes no file.
    ASSERT_TRUE(m_log->start());
    m_log->stop();
    EXPECT_TRUE(ListFiles(m_tmp.path()).empty());
}

// Disabling before start makes every level report disabled. Equal push and pop counters at the end
// show nothing was left in the writer's queue.
TEST_F(LogTest, DisabledLoggerFailsTheTestAndWritesNothing) {
    m_log->enableLogger(0, false);
    ASSERT_TRUE(m_log->start());
    for (int level : kAllLevels) {
        EXPECT_FALSE(KvLogIsEnabled(0, level)) << level;
        KvLogWrite(0, level, __FILE__, __LINE__, "dropped %d", level);
    }
    m_log->stop();
    EXPECT_TRUE(ListFiles(m_tmp.path()).empty());
    EXPECT_EQ(m_log->getStatusTotalPushQueue(), m_log->getStatusTotalPopQueue());
}

// The first call must switch logger 0 off, so this relies on Startup not having run earlier in the
// process. After re-enabling by hand, a second call changes nothing.
TEST_F(LogTest, StartupSwitchesMainLoggerOffOncePerProcess) {
    EXPECT_TRUE(m_log->isLoggerEnable(0));
    CKvLog::Startup();
    EXPECT_FALSE(m_log->isLoggerEnable(0));
    m_log->enableLogger(0, true);
    CKvLog::Startup();
    EXPECT_TRUE(m_log->isLoggerEnable(0));
}

// With the threshold at INFO, both the macro and a direct KvLogWrite at DEBUG are dropped, so
// exactly one line reaches the file.
TEST_F(LogTest, MessageBelowLoggerLevelIsDropped) {
    m_log->setLoggerLevel(0, KV_LOG_LEVEL_INFO);
    ASSERT_TRUE(m_log->start());
    EXPECT_FALSE(KvLogIsEnabled(0, KV_LOG_LEVEL_TRACE));
    EXPECT_FALSE(KvLogIsEnabled(0, KV_LOG_LEVEL_DEBUG));
    EXPECT_TRUE(KvLogIsEnabled(0, KV_LOG_LEVEL_INFO));
    EXPECT_TRUE(KvLogIsEnabled(0, KV_LOG_LEVEL_FATAL));
    KVLOG_DEBUG("debug dropped");
    KvLogWrite(0, KV_LOG_LEVEL_DEBUG, __FILE__, __LINE__, "debug dropped by the write too");
    KVLOG_INFO("info kept");
    m_log->stop();
    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("info kept"), std::string::npos);
}

// Ids -1 and LOGGER_MAX and levels -1 and 7 report disabled. Writes with level 7 or an id past
// LOGGER_MAX create no file, even with the writer running.
TEST_F(LogTest, InvalidIdsAndLevelsFailTheTest) {
    ASSERT_TRUE(m_log->start());
    EXPECT_FALSE(KvLogIsEnabled(-1, KV_LOG_LEVEL_ERROR));
    EXPECT_FALSE(KvLogIsEnabled(LOGGER_MAX, KV_LOG_LEVEL_ERROR));
    EXPECT_FALSE(KvLogIsEnabled(0, -1));
    EXPECT_FALSE(KvLogIsEnabled(0, 7));
    KvLogWrite(0, 7, __FILE__, __LINE__, "bad level");
    KvLogWrite(LOGGER_MAX + 5, KV_LOG_LEVEL_ERROR, __FILE__, __LINE__, "bad id");
    m_log->stop();
    EXPECT_TRUE(ListFiles(m_tmp.path()).empty());
}

// One record per row: its level, whether the " [file:line]" suffix is on, and the level text
// exactly as written. That text is nine characters, so "LOG_INFO " and "LOG_WARN " carry a
// trailing space.
struct LayoutCase {
    int level;
    bool fileLine;
    const char* levelName;
};

// Layout: "[date time.ms] [tid] [level] message", then " [File.cpp:N]" when file-line output is
// on, then "\r\n". The mixed path "/some/dir\\src/File.cpp" is cut to "File.cpp". All eight lines
// go to one file named from the first record's minute, index 0.
TEST_F(LogTest, LineLayoutAndFileName) {
    const LayoutCase cases[] = {
        {KV_LOG_LEVEL_TRACE, true, "LOG_TRACE"}, {KV_LOG_LEVEL_DEBUG, true, "LOG_DEBUG"},
        {KV_LOG_LEVEL_INFO, true, "LOG_INFO "},  {KV_LOG_LEVEL_WARN, true, "LOG_WARN "},
        {KV_LOG_LEVEL_ERROR, true, "LOG_ERROR"}, {KV_LOG_LEVEL_ALARM, true, "LOG_ALARM"},
        {KV_LOG_LEVEL_FATAL, true, "LOG_FATAL"}, {KV_LOG_LEVEL_INFO, false, "LOG_INFO "},
    };
    // The second argument gives the milliseconds: 7 appears as ".007" in every expected line.
    m_clock.SetWall(LocalSeconds(2024, 1, 15, 10, 20, 30), 7);
    m_log->setLoggerLevel(0, KV_LOG_LEVEL_TRACE);
    ASSERT_TRUE(m_log->start());

    std::vector<std::string> expected;
    for (const LayoutCase& c : cases) {
        m_log->setLoggerFileLine(0, c.fileLine);
        WaitDrained();  // the push reads the setting
        const int line = __LINE__; KvLogWrite(0, c.level, "/some/dir\\src/File.cpp", line, "hello %d %s", 42, "x");
        std::string want = "[2024-01-15 10:20:30.007] [" + ThreadIdText() + "] [" + c.levelName + "] hello 42 x";
        if (c.fileLine) want += " [File.cpp:" + std::to_string(line) + "]";
        want += "\r\n";
        expected.push_back(want);
    }
    m_log->stop();

    const auto files = ListFiles(m_tmp.path());
    ASSERT_EQ(files.size(), 1u);
    // The name carries 10:20 with the seconds dropped, and index 0.
    EXPECT_EQ(files[0], LogFileName("Debug", 2024, 1, 15, 10, 20, 0));
    EXPECT_EQ(SplitLines(ReadAll(m_tmp.dir() + files[0])), expected);
}

// The message is 2000 bytes longer than KV_LOG_RECORD_MAX, so it is cut. The line ends in 'y'
// characters, so the " [file:line]" suffix is lost but "\r\n" stays, and the next record comes out
// whole.
TEST_F(LogTest, OverlongMessageIsCutAndKeepsItsLineEnd) {
    ASSERT_TRUE(m_log->start());
    const std::string big(KV_LOG_RECORD_MAX + 2000, 'y');
    KVLOG_WARN("%s", big.c_str());
    KVLOG_WARN("after");
    m_log->stop();
    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), 2u);
    // The whole line (with "\r\n") stays below the record size.
    EXPECT_EQ(lines[0].size(), KV_LOG_RECORD_MAX - 1);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "yy\r\n");
    EXPECT_NE(lines[1].find("] after ["), std::string::npos);
}

// Each record is about 1 KB (955 message characters plus prefix and suffix). So the 1 MB limit is
// crossed after roughly a thousand of the 1100 records, and the rest go to index 001, still
// stamped 23:58. The next day's record opens a file with the new minute and index 0.
TEST_F(LogTest, RotatesBySizeThenBackToIndexZeroAtMidnight) {
    m_clock.SetWall(LocalSeconds(2024, 1, 15, 23, 58, 0), 0);
    m_log->setLoggerLimitsize(0, 1);
    ASSERT_TRUE(m_log->start());
    const std::string payload(950, 'p');
    constexpr int kLines = 1100;  // a little over 1 MB
    for (int i = 0; i < kLines; ++i) KVLOG_INFO("%04d %s", i, payload.c_str());
    m_clock.SetWall(LocalSeconds(2024, 1, 16, 0, 0, 5), 0);
    KVLOG_INFO("new day");
    m_log->stop();

    const std::string first = LogFileName("Debug", 2024, 1, 15, 23, 58, 0);
    const std::string second = LogFileName("Debug", 2024, 1, 15, 23, 58, 1);
    const std::string third = LogFileName("Debug", 2024, 1, 16, 0, 0, 0);
    std::vector<std::string> want = {first, second, third};
    std::sort(want.begin(), want.end());
    ASSERT_EQ(ListFiles(m_tmp.path()), want);

    const std::string a = ReadAll(m_tmp.dir() + first);
    const auto aLines = SplitLines(a);
    const auto bLines = SplitLines(ReadAll(m_tmp.dir() + second));
    const auto cLines = SplitLines(ReadAll(m_tmp.dir() + third));
    ASSERT_FALSE(aLines.empty());
    // The first file was closed with the first record after it passed 1 MB.
    EXPECT_GT(a.size(), 1048576u);
    // Removing the last line brings the file back to at most 1048576 bytes. So only one record was
    // written past the limit before the switch.
    EXPECT_LE(a.size() - aLines.back().size(), 1048576u);
    EXPECT_EQ(aLines.size() + bLines.size(), static_cast<size_t>(kLines));
    ASSERT_FALSE(bLines.empty());
    EXPECT_NE(bLines.back().find(" 1099 "), std::string::npos);
    ASSERT_EQ(cLines.size(), 1u);
    EXPECT_NE(cLines[0].find("[2024-01-16 00:00:05.000]"), std::string::npos);
    EXPECT_NE(cLines[0].find("new day"), std::string::npos);
}

// The path is given with backslashes, yet the file turns up under "nested/deeper/", so they act as
// separators. With month folders on, a "2024_03" directory taken from the clock's date sits
// between the path and the file.
TEST_F(LogTest, MonthDirectoryHoldsTheFile) {
    m_clock.SetWall(LocalSeconds(2024, 3, 9, 8, 7, 6), 0);
    m_log->setLoggerMonthdir(0, true);
    m_log->setLoggerPath(0, (m_tmp.path() + "\\nested\\deeper").c_str());
    ASSERT_TRUE(m_log->start());
    KVLOG_INFO("in a month folder");
    m_log->stop();
    const auto files = ListFiles(m_tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "nested/deeper/2024_03/" + LogFileName("Debug", 2024, 3, 9, 8, 7, 0));
}

// With a reserve time of 10 s, the four files from t0 are 20 s old at t0+20 and are deleted. The
// four from t0+15 are only 5 s old and stay.
TEST_F(LogTest, ReserveDeletesFilesOlderThanTheKeepingTime) {
    const int64_t t0 = LocalSeconds(2024, 1, 15, 10, 0, 0);
    m_clock.SetWall(t0, 0);
    // A limit of 0 MB makes every record after the first open a new file.
    m_log->setLoggerLimitsize(0, 0);
    m_log->setLoggerReserveTime(0, 10);
    ASSERT_TRUE(m_log->start());
    for (int i = 0; i < 4; ++i) KVLOG_INFO("old %d", i);    // files 000..003 at t0
    m_clock.SetWall(t0 + 15, 0);
    for (int i = 0; i < 4; ++i) KVLOG_INFO("young %d", i);  // files 004..007 at t0+15
    m_clock.SetWall(t0 + 20, 0);
    KVLOG_INFO("ninth");  // file 008: the four files older than 10 s go
    m_log->stop();

    std::vector<std::string> want;
    // All five survivors share minute 10:00, because t0+20 s is still inside it. Their indices
    // continue from 4 to 8 rather than restarting.
    for (unsigned i = 4; i <= 8; ++i) want.push_back(LogFileName("Debug", 2024, 1, 15, 10, 0, i));
    EXPECT_EQ(ListFiles(m_tmp.path()), want);
}

// Console on, file off. The second start returns false and prints "log4z already start", which
// precedes the record in the output. The first stop prints "log4z stopping", the second returns
// false silently, and no file is made.
TEST_F(LogTest, ConsoleShowsTheLineAndStartStopMessages) {
    m_clock.SetWall(LocalSeconds(2024, 5, 6, 7, 8, 9), 123);
    m_log->setLoggerDisplay(0, true);
    m_log->setLoggerOutFile(0, false);
    m_log->setLoggerFileLine(0, false);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(m_log->start());
    EXPECT_FALSE(m_log->start());
    KVLOG_ERROR("on the console %d", 5);
    WaitDrained();
    EXPECT_TRUE(m_log->stop());
    EXPECT_FALSE(m_log->stop());
    const std::string out = testing::internal::GetCapturedStdout();

    // Standard output is not a terminal here, so the line carries no colour.
    EXPECT_EQ(out, "log4z already start \r\n"
                   "[2024-05-06 07:08:09.123] [" +
                       ThreadIdText() +
                       "] [LOG_ERROR] on the console 5\r\n"
                       "log4z stopping \r\n");
    EXPECT_TRUE(ListFiles(m_tmp.path()).empty());
}

// Points descriptor 1 at a pseudo-terminal's slave side so the logger sees a terminal. The slave
// is raw so "\r\n" passes untranslated. The master is non-blocking so the reads below end once
// everything is taken.
TEST_F(LogTest, TerminalGetsColouredLevels) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    cfmakeraw(&tio);  // no line-end translation
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    m_log->setLoggerDisplay(0, true);
    m_log->setLoggerOutFile(0, false);
    m_log->setLoggerFileLine(0, false);
    m_log->setLoggerLevel(0, KV_LOG_LEVEL_TRACE);
    fflush(stdout);
    const int savedStdout = dup(1);
    dup2(slave, 1);
    const bool started = m_log->start();
    for (int level : kAllLevels) KvLogWrite(0, level, nullptr, 0, "m%d", level);
    WaitDrained();
    m_log->stop();
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    // Checked only after descriptor 1 is restored, so a failing ASSERT cannot leave standard
    // output on the pseudo-terminal.
    ASSERT_TRUE(started);

    std::string out;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(slave);
    close(master);

    const char* names[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO ", "LOG_WARN ", "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
    // Indexed by level. TRACE and DEBUG get no escape sequence; every other level is wrapped in
    // its colour sequence and a reset.
    const char* colours[] = {nullptr, nullptr, "\033[36m", "\033[33m", "\033[31m", "\033[32m", "\033[35m"};
    std::string want;
    for (int level : kAllLevels) {
        const std::string text = "[2024-06-01 12:00:00.000] [" + ThreadIdText() + "] [" + names[level] + "] m" +
                                 std::to_string(level);
        want += colours[level] ? std::string(colours[level]) + text + "\033[0m\r\n" : text + "\r\n";
    }
    want += "log4z stopping \r\n";
    EXPECT_EQ(out, want);
}

// A regular file is used as a directory in the log path, so opening fails. The output holds one
// banner for two records, then only the stop message: file output goes off after the first
// failure, while logger 0 stays enabled.
TEST_F(LogTest, UnopenableFileSwitchesFileOutputOff) {
    m_clock.SetWall(LocalSeconds(2024, 2, 3, 4, 5, 6), 0);
    const std::string blocker = m_tmp.path() + "/blocker";
    { std::ofstream(blocker) << "a file, not a directory"; }
    m_log->setLoggerPath(0, (blocker + "/sub/").c_str());

    testing::internal::CaptureStdout();
    ASSERT_TRUE(m_log->start());
    KVLOG_INFO("first");
    KVLOG_INFO("second");
    WaitDrained();
    m_log->stop();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string path = blocker + "/sub/" + LogFileName("Debug", 2024, 2, 3, 4, 5, 0);
    EXPECT_EQ(out, "!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n"
                   "log4z: can not open log file " +
                       path +
                       ". \r\n"
                       "!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n"
                       "log4z stopping \r\n");
    EXPECT_TRUE(m_log->isLoggerEnable(0));
}

TEST_F(LogTest, SettingsChangedWhileRunningApplyInOrder) {
    ASSERT_TRUE(m_log->start());
    KVLOG_INFO("before level change");
    m_log->setLoggerLevel(0, KV_LOG_LEVEL_ERROR);
    KVLOG_INFO("after level change");  // dropped by the test or by the writer
    KVLOG_ERROR("error kept");
    m_log->setLoggerLevel(0, KV_LOG_LEVEL_DEBUG);
    // Switching off is queued; switching on again takes effect at once and
    // stays in effect after the queued "off".
    m_log->enableLogger(0, false);
    m_log->enableLogger(0, true);
    KVLOG_INFO("still enabled");
    m_log->stop();

    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("before level change"), std::string::npos);
    EXPECT_NE(lines[1].find("error kept"), std::string::npos);
    EXPECT_NE(lines[2].find("still enabled"), std::string::npos);
    EXPECT_TRUE(m_log->isLoggerEnable(0));
}

// A LogCapture makes even TRACE report enabled, with the writer stopped and the threshold at
// DEBUG. It receives only the formatted text and level. Once it is destroyed and the writer
// stopped, even FATAL reports disabled.
TEST_F(LogTest, ObserverSeesTheMessageTextOnly) {
    {
        kv::LogCapture capture;
        // Writer not started: only the observer sees the message.
        EXPECT_TRUE(KvLogIsEnabled(0, KV_LOG_LEVEL_TRACE));
        KVLOG_WARN("observed %d", 1);
        ASSERT_EQ(capture.Entries().size(), 1u);
        EXPECT_EQ(capture.Entries()[0].level, KV_LOG_LEVEL_WARN);
        EXPECT_EQ(capture.Entries()[0].text, "observed 1");

        // Writer running: the observer and the file both get it.
        ASSERT_TRUE(m_log->start());
        KVLOG_ERROR("both %s", "ways");
        m_log->stop();
        EXPECT_EQ(capture.Count("both ways"), 1);
    }
    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[LOG_ERROR] both ways ["), std::string::npos);
    EXPECT_FALSE(KvLogIsEnabled(0, KV_LOG_LEVEL_FATAL));
}

// Four threads write 500 records each. All 2000 lines must be whole and well formed, with each
// thread's numbers in order.
TEST_F(LogTest, ManyThreadsLogWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    ASSERT_TRUE(m_log->start());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) KVLOG_INFO("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    m_log->stop();

    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    const std::string infoTag = "] [LOG_INFO ] thread ";
    for (const auto& line : lines) {
        // "[date time.ms] [tid] [LOG_INFO ] thread T line N [LogTest.cpp:L]\r\n"
        ASSERT_GE(line.size(), 28u) << line;
        EXPECT_EQ(line[0], '[');
        // "[2024-06-01 12:00:00.000]" is 25 characters, so its closing bracket sits at 24 and the
        // thread id starts at 27.
        EXPECT_EQ(line.substr(24, 3), "] [") << line;
        const size_t tag = line.find(infoTag);
        ASSERT_NE(tag, std::string::npos) << line;
        // The tag begins at the ']' closing the thread id, so tag - 27 is the id's length.
        EXPECT_GE(tag - 27, 4u) << line;  // thread id of at least four digits
        int t = -1;
        int n = -1;
        char tail[64] = {};
        ASSERT_EQ(sscanf(line.c_str() + tag + infoTag.size(), "%d line %d %63s", &t, &n, tail), 3) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(std::string(tail).rfind("[LogTest.cpp:", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 3), "]\r\n");
        // Each thread's lines keep their order.
        EXPECT_EQ(n, next[t]++);
    }
}

// The clock does not move, so both runs name the same file. The second run's line follows the
// first rather than replacing it.
TEST_F(LogTest, WriterRestartsAfterStop) {
    ASSERT_TRUE(m_log->start());
    KVLOG_INFO("first run");
    m_log->stop();
    ASSERT_TRUE(m_log->start());
    KVLOG_INFO("second run");
    m_log->stop();
    const auto lines = OnlyFileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

}  // namespace

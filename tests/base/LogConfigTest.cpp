// The logger table and configuration from text and from a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "FakeClock.h"
#include "KvLog.h"
#include "LogTestUtil.h"

using kvtest::ListFiles;
using kvtest::LocalSeconds;
using kvtest::LogFileName;
using kvtest::ReadAll;
using kvtest::SplitLines;

namespace {

// The manager is a process-wide singleton, so it is stopped both before and after each test to
// keep writer state from leaking between tests. The fake clock fixes the start at 2024-06-01
// 12:00:00, which appears in log file names.
class LogConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_log->stop();
    }
    void TearDown() override { m_log->stop(); }

    kvtest::TempDir m_tmp;
    ILog4zManager* m_log = ILog4zManager::getInstance();
    kv::FakeClock m_clock{1000, LocalSeconds(2024, 6, 1, 12, 0, 0)};
    // Declared after m_clock, so the clock exists before it is installed and this member is
    // destroyed, and uninstalls it, first.
    kv::ScopedClock m_scopedClock{&m_clock};
};

// dup2 sends the child's stdout to stderr, where EXPECT_EXIT matches the refusal message. Each
// exit code names the check that failed.
TEST_F(LogConfigTest, TwentyFirstLoggerIsRefused) {
    // Runs in a child process so that filling the table leaves the other
    // tests' loggers alone. The child reports on stderr and by exit code.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ILog4zManager* m = ILog4zManager::getInstance();
            const int probe = m->createLogger("probe");
            if (probe < 1) _exit(10);
            int created = 0;
            int id = 0;
            for (int i = 0; i < 2 * LOGGER_MAX; ++i) {
                // The loop is bounded at twice the table size, so it must meet a refusal; each id
                // it gets must be the next one in sequence.
                id = m->createLogger(("extra" + std::to_string(i)).c_str());
                if (id < 0) break;
                if (id != probe + 1 + created) _exit(11);
                ++created;
            }
            if (id >= 0) _exit(12);
            // Ids 0..19 are in use, no more.
            if (probe + created != LOGGER_MAX - 1) _exit(13);
            // Existing keys still answer with their id.
            if (m->createLogger("probe") != probe || m->createLogger("Debug") != 0) _exit(16);
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "log4z: CreateLogger can not create\\|writeover, because loggerid need < LOGGER_MAX! ");
}

// Keys and values are trimmed of spaces, tabs and CR, and the backslash in path acts as a
// separator, so the file lands in "sub/". The section key "Main" is the lookup name, while name
// sets the file name prefix. With level WARN, INFO is dropped and one line is written.
TEST_F(LogConfigTest, TextCreatesAndConfiguresALogger) {
    const std::string text = "[Main]\n"
                             "  name = MainLog \r\n"
                             "\tpath = " + m_tmp.path() + "\\sub\r\n"
                             "level = WARN\n"
                             "display = false\n"
                             "fileline = false\n"
                             "enable = true\n";
    ASSERT_TRUE(m_log->configFromString(text.c_str()));
    const int id = m_log->findLogger("Main");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(m_log->isLoggerEnable(id));

    ASSERT_TRUE(m_log->start());
    EXPECT_FALSE(KvLogIsEnabled(id, KV_LOG_LEVEL_INFO));
    EXPECT_TRUE(KvLogIsEnabled(id, KV_LOG_LEVEL_WARN));
    KvLogWrite(id, KV_LOG_LEVEL_INFO, __FILE__, __LINE__, "info dropped");
    KvLogWrite(id, KV_LOG_LEVEL_WARN, __FILE__, __LINE__, "warn %s", "kept");
    m_log->stop();

    const auto files = ListFiles(m_tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "sub/" + LogFileName("MainLog", 2024, 6, 1, 12, 0, 0));
    const auto lines = SplitLines(ReadAll(m_tmp.dir() + files[0]));
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "[LOG_WARN ] warn kept\r\n";
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// A [debug] section, in any case, configures logger 0 instead of creating a new logger, whose file
// name prefix is "Debug".
TEST_F(LogConfigTest, DebugKeyConfiguresTheMainLogger) {
    const std::string text = "[debug]\nlevel=error\ndisplay=false\npath=" + m_tmp.path() + "\n";
    ASSERT_TRUE(m_log->configFromString(text.c_str()));
    EXPECT_EQ(m_log->findLogger("debug"), -1);
    // Logger 0 stays enabled: its default is on.
    EXPECT_TRUE(m_log->isLoggerEnable(0));
    ASSERT_TRUE(m_log->start());
    EXPECT_FALSE(KvLogIsEnabled(0, KV_LOG_LEVEL_WARN));
    EXPECT_TRUE(KvLogIsEnabled(0, KV_LOG_LEVEL_ERROR));
    KVLOG_ERROR("main logger");
    m_log->stop();
    const auto files = ListFiles(m_tmp.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], LogFileName("Debug", 2024, 6, 1, 12, 0, 0));
}

TEST_F(LogConfigTest, WarningsForDuplicateKeysAndSettingsOutsideALogger) {
    const std::string text = "\xEF\xBB\xBF# a comment line\n"
                             "level=info\n"
                             "[Dup]\n"
                             "enable=true\n"
                             "\n"
                             "[Dup]\n"
                             "display=false\n";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m_log->configFromString(text.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "log4z configure warning: not found current logger name:[] at line:2, key=level, value=info \r\n"
              "log4z configure warning: duplicate logger key:[Dup] at line: 6 \r\n");
    const int id = m_log->findLogger("Dup");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(m_log->isLoggerEnable(id));
}

// "all" is a synonym of trace and "warning" of warn. Only "false" and "0" turn a logger off, so
// "no" counts as on.
TEST_F(LogConfigTest, LevelAndSwitchValues) {
    struct LevelCase {
        const char* text;
        int level;
    };
    const LevelCase levels[] = {{"trace", 0}, {"all", 0},   {"debug", 1}, {"info", 2},  {"warn", 3},
                                {"warning", 3}, {"error", 4}, {"alarm", 5}, {"fatal", 6}};
    struct SwitchCase {
        const char* text;
        bool on;
    };
    const SwitchCase switches[] = {{"false", false}, {"0", false}, {"true", true}, {"1", true}, {"no", true}};

    std::string text;
    for (size_t i = 0; i < std::size(levels); ++i)
        text += "[Lv" + std::to_string(i) + "]\nenable=true\ndisplay=false\noutfile=false\nlevel=" + levels[i].text +
                "\n";
    for (size_t i = 0; i < std::size(switches); ++i)
        text += "[Sw" + std::to_string(i) + "]\noutfile=false\nenable=" + switches[i].text + "\n";
    ASSERT_TRUE(m_log->configFromString(text.c_str()));

    for (size_t i = 0; i < std::size(switches); ++i) {
        const int id = m_log->findLogger(("Sw" + std::to_string(i)).c_str());
        ASSERT_GT(id, 0);
        EXPECT_EQ(m_log->isLoggerEnable(id), switches[i].on) << switches[i].text;
    }

    ASSERT_TRUE(m_log->start());
    for (size_t i = 0; i < std::size(levels); ++i) {
        const int id = m_log->findLogger(("Lv" + std::to_string(i)).c_str());
        ASSERT_GT(id, 0);
        // Checking the level and the level below it pins the exact threshold.
        EXPECT_TRUE(KvLogIsEnabled(id, levels[i].level)) << levels[i].text;
        if (levels[i].level > 0) {
            EXPECT_FALSE(KvLogIsEnabled(id, levels[i].level - 1)) << levels[i].text;
        }
    }
}

// A failed config on a missing file does not count as a call, but once a file has loaded, a config
// call with a different file is refused. updateConfig re-reads the file already loaded.
TEST_F(LogConfigTest, FileIsReadOnceAndReloadedOnRequest) {
    const std::string missing = m_tmp.path() + "/missing.cfg";
    const std::string good = m_tmp.path() + "/log.cfg";
    const std::string other = m_tmp.path() + "/other.cfg";
    { std::ofstream(good) << "[FromFile]\nenable=true\noutfile=false\n"; }

    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_log->config(missing.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " !!! !!! !!! !!!\r\n !!! !!! log4z load config file error. filename=" + missing +
                  "  !!! !!! \r\n !!! !!! !!! !!!\r\n");

    ASSERT_TRUE(m_log->config(good.c_str()));
    const int id = m_log->findLogger("FromFile");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(m_log->isLoggerEnable(id));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_log->config(other.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " !!! !!! !!! !!!\r\n !!! !!! log4z configure error: too many calls to Config. the old config file=" +
                  good + ",  the new config file=" + other + " !!! !!! \r\n !!! !!! !!! !!!\r\n");

    { std::ofstream(good) << "[FromFile]\nenable=false\n"; }
    EXPECT_TRUE(m_log->updateConfig());
    EXPECT_FALSE(m_log->isLoggerEnable(id));
    // With an interval set, the writer reloads the file once the interval has
    // passed on the process clock.
    { std::ofstream(good) << "[FromFile]\nenable=true\noutfile=false\n"; }
    ASSERT_TRUE(m_log->setAutoUpdate(1));
    ASSERT_TRUE(m_log->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // Real time has passed but the fake clock has not moved, so no reload has happened yet.
    EXPECT_FALSE(m_log->isLoggerEnable(id));  // the interval has not passed yet
    m_clock.Advance(1000);
    // Polls for up to 400 × 10 ms of real time for the writer thread to notice the advanced clock
    // and reload.
    for (int i = 0; i < 400 && !m_log->isLoggerEnable(id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m_log->isLoggerEnable(id));
    // Turns automatic reloading off again before TearDown stops the writer.
    m_log->setAutoUpdate(0);
}

}  // namespace

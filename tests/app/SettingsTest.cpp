/*
 * Exercises ReadAppSettingsFile by writing INI text to a scratch file, reading it back and
 * comparing each field of the returned CAppSettings with values built by With. The parameterized
 * suite covers BufferTime bounds (0 to 1000 kept, "auto" in any case, everything else replaced by
 * auto with one log line), the 0/1 normalisation of the flags, PairingHost, and keys outside
 * [Config] being ignored. Standalone tests cover a missing file, UpdateUrl and WindowMode. Log
 * output is checked through a LogCapture that is live while the file is read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "AppSettings.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

// One row of the parameterized suite: name becomes the instance name, and ini is written to the
// file unchanged.
struct SettingsCase {
    const char* name;
    const char* ini;
    CAppSettings expected;
    const char* expectedLog;  // nullptr: no BufferTime complaint
};

// Builds the expected settings from a default CAppSettings. Fields it does not set, such as
// m_strUpdateUrl and m_eWindowMode, keep their defaults, and ReadsSectionConfig does not compare
// them.
CAppSettings With(int bufferTime, int freeze, int nack, int capture, const char* host = "", int allowUnpaired = 0) {
    CAppSettings s;
    s.m_nBufferTime = bufferTime;
    s.m_nUseFreezeFrameWhenLost = freeze;
    s.m_nFecEnableNack = nack;
    s.m_nCaptureDownStream = capture;
    s.m_strPairingHost = host;
    s.m_nAllowUnpaired = allowUnpaired;
    return s;
}

constexpr int A = KV_BUFFER_TIME_AUTO;  // the default buffer time

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, ReadsSectionConfig) {
    const SettingsCase& c = GetParam();
    kv::TempDir dir;
    const std::string path = dir.File("castreceiver.ini");
    // The temporary ofstream is flushed and closed at the end of this statement, so the whole text
    // is on disk before ReadAppSettingsFile opens it.
    std::ofstream(path) << c.ini;
    // Captures every message logged from here to the end of the test, which is just the read
    // below.
    kv::LogCapture log;
    const CAppSettings s = ReadAppSettingsFile(path.c_str());
    EXPECT_EQ(s.m_nBufferTime, c.expected.m_nBufferTime);
    EXPECT_EQ(s.m_nUseFreezeFrameWhenLost, c.expected.m_nUseFreezeFrameWhenLost);
    EXPECT_EQ(s.m_nFecEnableNack, c.expected.m_nFecEnableNack);
    EXPECT_EQ(s.m_nCaptureDownStream, c.expected.m_nCaptureDownStream);
    EXPECT_EQ(s.m_strPairingHost, c.expected.m_strPairingHost);
    EXPECT_EQ(s.m_nAllowUnpaired, c.expected.m_nAllowUnpaired);
    // The generic substring must occur exactly once when a complaint is expected and never
    // otherwise, so an accepted value such as BufferTime=0 must log nothing. The exact check below
    // also pins the rejected number echoed in the text.
    EXPECT_EQ(log.CountContaining("in ini file is invalid"), c.expectedLog ? 1 : 0);
    if (c.expectedLog) {
        EXPECT_EQ(log.Count(c.expectedLog), 1);
    }
}

// Defaults are freeze 1, nack 1, capture 0, allowUnpaired 0. The bounds are pinned from both
// sides: 1000 is kept and 1001 rejected, 0 is kept and -1 rejected. Any nonzero flag, including
// -3, reads as 1. The lambda names each instance after its case, so case names must be unique and
// usable as test names.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTest,
    ::testing::Values(
        SettingsCase{"BufferTimeTooLarge", "[Config]\nBufferTime=5000\n", With(A, 1, 1, 0),
                     "BufferTime:5000 in ini file is invalid, use default:auto!!!!!\n"},
        SettingsCase{"BufferTimeJustTooLarge", "[Config]\nBufferTime=1001\n", With(A, 1, 1, 0),
                     "BufferTime:1001 in ini file is invalid, use default:auto!!!!!\n"},
        SettingsCase{"BufferTimeNegative", "[Config]\nBufferTime=-1\n", With(A, 1, 1, 0),
                     "BufferTime:-1 in ini file is invalid, use default:auto!!!!!\n"},
        SettingsCase{"BufferTimeZero", "[Config]\nBufferTime=0\n", With(0, 1, 1, 0), nullptr},
        SettingsCase{"BufferTimeAuto", "[Config]\nBufferTime=auto\n", With(A, 1, 1, 0), nullptr},
        SettingsCase{"BufferTimeAutoCapitals", "[Config]\nBufferTime=AUTO\n", With(A, 1, 1, 0),
                     nullptr},
        SettingsCase{"BufferTimeFixed300", "[Config]\nBufferTime=300\nFecEnableNack=0\n", With(300, 1, 0, 0), nullptr},
        SettingsCase{"BufferTimeLargest", "[Config]\nBufferTime=1000\n", With(1000, 1, 1, 0), nullptr},
        SettingsCase{"NoConfigSection", "[Other]\nBufferTime=10\nFecEnableNack=1\n", With(A, 1, 1, 0), nullptr},
        SettingsCase{"FlagsNonzeroReadAsOne",
                     "[Config]\nUseFreezeFrameWhenLost=7\nFecEnableNack=2\nCaptureDownStream=-3\nAllowUnpaired=5\n",
                     With(A, 1, 1, 1, "", 1), nullptr},
        SettingsCase{"FlagsOff", "[Config]\nUseFreezeFrameWhenLost=0\nFecEnableNack=0\nCaptureDownStream=0\n",
                     With(A, 0, 0, 0), nullptr},
        SettingsCase{"PairingHost", "[Config]\nPairingHost=pair.example.org:8080\nBufferTime=120\n",
                     With(120, 1, 1, 0, "pair.example.org:8080"), nullptr},
        SettingsCase{"EmptyFile", "", With(A, 1, 1, 0), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent file yields the same defaults as the empty file in the suite above.
TEST(SettingsFileTest, MissingFileGivesDefaults) {
    kv::TempDir dir;
    const CAppSettings s = ReadAppSettingsFile(dir.File("absent.ini").c_str());
    EXPECT_EQ(s.m_nBufferTime, KV_BUFFER_TIME_AUTO);
    EXPECT_EQ(s.m_nUseFreezeFrameWhenLost, 1);
    EXPECT_EQ(s.m_nFecEnableNack, 1);
    EXPECT_EQ(s.m_nCaptureDownStream, 0);
    EXPECT_EQ(s.m_strPairingHost, "");
    EXPECT_EQ(s.m_nAllowUnpaired, 0);
}

// UpdateUrl is empty when the key is absent or blank. A 38-character URL is kept whole, while the
// 69-character one (8 + 60 + 1) comes back empty rather than shortened.
TEST(SettingsFileTest, UpdateUrlIsOffByDefaultAndRefusedWhenCut) {
    kv::TempDir dir;
    const std::string longUrl = "https://" + std::string(60, 'u') + "/";
    const std::pair<std::string, std::string> cases[] = {
        {"[Config]\nBufferTime=10\n", ""},
        {"[Config]\nUpdateUrl=\n", ""},
        {"[Config]\nUpdateUrl=https://updates.example.org/linuxrecv/\n", "https://updates.example.org/linuxrecv/"},
        {"[Config]\nUpdateUrl=" + longUrl + "\n", ""},
    };
    for (const auto& [text, expected] : cases) {
        // The same path is reused for each case; the ofstream truncates it, so no earlier text
        // leaks into a later case.
        const std::string path = dir.File("update.ini");
        std::ofstream(path) << text;
        EXPECT_EQ(ReadAppSettingsFile(path.c_str()).m_strUpdateUrl, expected) << text;
    }
}

// Names match without regard to case ("FullScreen"), but near misses such as "full" or "windowedx"
// are not accepted: they fall back to Maximized and log one warning. An empty value or a key in
// another section falls back silently.
TEST(SettingsFileTest, WindowModeNamesHowTheMainWindowStarts) {
    kv::TempDir dir;
    const struct {
        const char* text;
        KvWindowMode expected;
        int warnings;
    } cases[] = {
        {"[Config]\nBufferTime=10\n", KvWindowMode::Maximized, 0},
        {"[Config]\nWindowMode=\n", KvWindowMode::Maximized, 0},
        {"[Config]\nWindowMode=maximized\n", KvWindowMode::Maximized, 0},
        {"[Config]\nWindowMode=fullscreen\n", KvWindowMode::FullScreen, 0},
        {"[Config]\nWindowMode=FullScreen\n", KvWindowMode::FullScreen, 0},
        {"[Config]\nWindowMode=windowed\n", KvWindowMode::Windowed, 0},
        {"[Config]\nWindowMode=full\n", KvWindowMode::Maximized, 1},
        {"[Config]\nWindowMode=windowedx\n", KvWindowMode::Maximized, 1},
        {"[Other]\nWindowMode=windowed\n", KvWindowMode::Maximized, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.File("mode.ini");
        std::ofstream(path) << c.text;
        // A fresh capture for each case, so the warning count belongs to that case's read alone.
        kv::LogCapture log;
        EXPECT_EQ(ReadAppSettingsFile(path.c_str()).m_eWindowMode, c.expected) << c.text;
        EXPECT_EQ(log.CountContaining("names no mode"), c.warnings) << c.text;
    }
}

}  // namespace

// INI files: reading, lookups, changes and saving, and the program's own INI file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TempDir.h"
#include "KvIniFile.h"
#include "KvLog.h"
#include "KvProcess.h"
#include "LogCapture.h"

namespace {

using TempDir = kv::TempDir;

// Binary mode writes the text byte for byte, so the CR LF cases reach the parser unchanged.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads the whole file as raw bytes, so saved files can be compared exactly, line endings
// included.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// m_log lives as long as the fixture, so it holds every message from the test unless Clear is
// called.
class IniFileTest : public ::testing::Test {
protected:
    // Loads `text` from a scratch file into m_ini.
    void LoadText(const std::string& text) {
        // Load returns 0 on success. A failed ASSERT here returns only from this helper, not from
        // the test.
        m_path = m_tmp.File("test.ini");
        WriteText(m_path, text);
        ASSERT_EQ(m_ini.Load(m_path.c_str()), 0);
    }
    // The preset is what comes back when the key is missing, because KvGetProfileString leaves the
    // buffer as it is in that case.
    std::string Get(const char* section, const char* key, const char* preset = "") {
        char out[KV_INI_VALUE_SIZE];
        snprintf(out, sizeof(out), "%s", preset);
        m_ini.KvGetProfileString(section, key, out);
        return out;
    }

    TempDir m_tmp;
    std::string m_path;
    KvIniFile m_ini;
    kv::LogCapture m_log;
};

struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    int def;
    int want;
    const char* message;  // one message expected in the log, or nullptr for none
};

// Each row pins one parsing rule: spaces next to '=' stay in the key and value, text after ']' is
// dropped, CR and surrounding blanks are trimmed, and values go through atoi. Only the first of
// repeated sections is searched, the first of repeated keys wins, and names match with case. A
// missing or empty value returns the default and logs once.
TEST_F(IniFileTest, ReadsIntegersAsTheFileWritesThem) {
    const ReadCase cases[] = {
        {"plain", "[Config]\nBufferTime=300\n", "Config", "BufferTime", 7, 300, nullptr},
        {"spaces around = belong to key and value", "[Config]\nBufferTime = 300\n", "Config", "BufferTime", 7, 7,
         "value of:BufferTime is NULL!"},
        {"header comment cut", "[Config] ; comment\nA=1\n", "Config", "A", 7, 1, nullptr},
        {"CRLF lines", "[Config]\r\nA=12\r\n", "Config", "A", 7, 12, nullptr},
        {"leading blanks trimmed", "[Config]\n \t A=5 \t\n", "Config", "A", 7, 5, nullptr},
        {"atoi reads the leading number", "[Config]\nA=42abc\n", "Config", "A", 7, 42, nullptr},
        {"line without = is skipped", "[Config]\nabc\nA=2\n", "Config", "A", 7, 2, "entry is invalid:abc"},
        {"header without ] ignored", "[Config\nA=1\n", "Config", "A", 7, 7, "value of:A is NULL!"},
        {"indented header is no header", "[S]\n  [Config]\nA=3\n", "S", "A", 7, 3, "entry is invalid:[Config]"},
        {"entries before any section dropped", "A=1\n[S]\nB=2\n", "S", "A", 7, 7, "value of:A is NULL!"},
        {"first of repeated sections", "[S]\nA=1\n[S]\nA=2\nB=3\n", "S", "A", 7, 1, nullptr},
        {"second of repeated sections not searched", "[S]\nA=1\n[S]\nB=3\n", "S", "B", 7, 7, "value of:B is NULL!"},
        {"first of repeated keys", "[S]\nA=1\nA=2\n", "S", "A", 7, 1, nullptr},
        {"names compare with case", "[S]\na=1\n", "S", "A", 7, 7, "value of:A is NULL!"},
        {"missing section", "[S]\nA=1\n", "T", "A", -4, -4, "value of:A is NULL!"},
        {"empty value", "[S]\nA=\n", "S", "A", 9, 9, "value of:A is NULL!"},
        {"comment line", "[S]\n; A=1\nA=6\n", "S", "A", 7, 6, nullptr},
    };
    // A fresh KvIniFile each time, because Load refuses an object that already holds a file (see
    // LoadFailures).
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        KvIniFile ini;
        const std::string path = m_tmp.File("case.ini");
        WriteText(path, c.text);
        // Cleared before Load, so warnings from parsing count toward the single expected message.
        m_log.Clear();
        ASSERT_EQ(ini.Load(path.c_str()), 0);
        EXPECT_EQ(ini.GetInt(c.section, c.key, c.def), c.want);
        const auto entries = m_log.Entries();
        if (c.message) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].text, c.message);
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
}

// The key is "BufferTime " with its trailing space and the value " 300" with its leading one.
TEST_F(IniFileTest, KeyAndValueKeepTheirSpaces) {
    LoadText("[Config]\nBufferTime = 300\n");
    EXPECT_EQ(Get("Config", "BufferTime "), " 300");
}

// The line is trimmed before being reported, and the warning does not stop the lines after it from
// loading.
TEST_F(IniFileTest, InvalidLineIsLoggedAsWarning) {
    LoadText("[Config]\n  abc  \nA=2\n");
    const auto entries = m_log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, KV_LOG_LEVEL_WARN);
    EXPECT_EQ(entries[0].text, "entry is invalid:abc");
    EXPECT_EQ(Get("Config", "A"), "2");
}

// A 259-character line is kept, but a 260-character line ends the read: C and D are both lost, yet
// Load still returns 0.
TEST_F(IniFileTest, LongLineStopsReadingAndKeepsWhatCameBefore) {
    const std::string ok259 = "B=" + std::string(257, 'v');  // 259 characters
    const std::string long260 = "C=" + std::string(258, 'v');
    LoadText("[S]\nA=1\n" + ok259 + "\n" + long260 + "\nD=4\n");
    EXPECT_EQ(m_ini.GetInt("S", "A", 0), 1);
    char out[KV_INI_VALUE_SIZE] = "";
    // B's 257-character value fills the buffer, so 63 characters come back.
    EXPECT_EQ(m_ini.KvGetProfileString("S", "B", out), 63);  // read (and cut)
    EXPECT_EQ(m_ini.KvGetProfileString("S", "C", out), 0);
    EXPECT_EQ(m_ini.KvGetProfileString("S", "D", out), 0);
}

// The result is the number of characters in out: 0 for a missing key, with the preset left in
// place. An empty value also leaves the preset and returns 6, its length. Values of 64 characters
// or more are cut to 63, with one error naming the full value.
TEST_F(IniFileTest, ProfileStringCases) {
    const std::string v63(63, 'a');
    const std::string v64(64, 'b');
    const std::string v70 = "0123456789" + std::string(60, 'c');
    LoadText("[S]\nshort=hello\nempty=\nv63=" + v63 + "\nv64=" + v64 + "\nv70=" + v70 + "\n");

    struct Case {
        const char* key;
        const char* preset;
        int want;
        std::string out;
        bool error;
    };
    const Case cases[] = {
        {"missing", "preset", 0, "preset", false},
        {"short", "preset", 5, "hello", false},
        {"empty", "preset", 6, "preset", false},
        {"v63", "", 63, v63, false},
        {"v64", "", 63, v64.substr(0, 63), true},
        {"v70", "", 63, v70.substr(0, 63), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        m_log.Clear();
        char out[KV_INI_VALUE_SIZE];
        snprintf(out, sizeof(out), "%s", c.preset);
        EXPECT_EQ(m_ini.KvGetProfileString("S", c.key, out), c.want);
        EXPECT_EQ(std::string(out), c.out);
        const auto entries = m_log.Entries();
        if (c.error) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].level, KV_LOG_LEVEL_ERROR);
            const std::string full = c.key == std::string("v64") ? v64 : v70;
            EXPECT_EQ(entries[0].text, "buff is not long enough when call KvGetProfileString:" + full + "!");
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
}

TEST_F(IniFileTest, FloatGetter) {
    LoadText("[S]\nf=2.75\nbad=x\n");
    EXPECT_DOUBLE_EQ(m_ini.GetFloat("S", "f", 1.0), 2.75);
    // atof semantics: a value that is not a number reads as 0.0 rather than the default, and only
    // a missing key gives the default and a log line.
    EXPECT_DOUBLE_EQ(m_ini.GetFloat("S", "bad", 1.0), 0.0);  // atof of a non-number
    EXPECT_DOUBLE_EQ(m_ini.GetFloat("S", "none", 1.5), 1.5);
    EXPECT_EQ(m_log.Count("value of:none is NULL!"), 1);
}

// Load returns 1 for a null name (logged), for an absent file, and for an object that already
// holds a file, whose content it then keeps. Only after Clear, which empties the name and the
// entries, does a new Load succeed.
TEST_F(IniFileTest, LoadFailures) {
    EXPECT_EQ(m_ini.Load(nullptr), 1);
    EXPECT_EQ(m_log.Count("Point is NULL!"), 1);
    EXPECT_EQ(m_ini.Load(m_tmp.File("absent.ini").c_str()), 1);
    EXPECT_EQ(m_ini.GetInt("S", "A", 11), 11);

    LoadText("[S]\nA=1\n");
    const std::string other = m_tmp.File("other.ini");
    WriteText(other, "[S]\nA=2\n");
    EXPECT_EQ(m_ini.Load(other.c_str()), 1);  // already holds a file
    EXPECT_EQ(m_ini.GetInt("S", "A", 0), 1);

    m_ini.Clear();
    EXPECT_TRUE(m_ini.FileName().empty());
    EXPECT_EQ(m_ini.GetInt("S", "A", 0), 0);
    EXPECT_EQ(m_ini.Load(other.c_str()), 0);
    EXPECT_EQ(m_ini.GetInt("S", "A", 0), 2);
}

// Save writes only when something has changed, so the marker survives as long as no real change is
// made.
TEST_F(IniFileTest, UnchangedFileIsNotWritten) {
    LoadText("[S]\n;note\nA=1\n");
    // Replace the file behind the object's back: a save that writes would undo this.
    WriteText(m_path, "marker");
    EXPECT_EQ(m_ini.Save(), 0);
    EXPECT_EQ(ReadText(m_path), "marker");

    // Setting a key to the value it already has does not mark the object dirty.
    m_ini.SetString("S", "A", "1");  // same value
    EXPECT_FALSE(m_ini.IsDirty());
    EXPECT_EQ(m_ini.Save(), 0);
    EXPECT_EQ(ReadText(m_path), "marker");
}

// Save rebuilds the file from the parsed entries, so comment lines are lost. "B = x" comes back as
// written because its key and value kept their spaces. A successful save clears the dirty flag.
TEST_F(IniFileTest, SaveAfterChangeDropsComments) {
    LoadText("[S]\n; about S\nA=1\nB = x\n[T]\n;more\nC=3\n");
    m_ini.SetString("S", "A", "2");
    EXPECT_TRUE(m_ini.IsDirty());
    EXPECT_EQ(m_ini.Save(), 0);
    EXPECT_FALSE(m_ini.IsDirty());
    EXPECT_EQ(ReadText(m_path), "[S]\nA=2\nB = x\n[T]\nC=3\n");
}

TEST_F(IniFileTest, SettersAppendWhereTheLookupFindsThem) {
    LoadText("[S]\nA=1\n[S]\nZ=9\n");
    m_ini.SetString("S", "B", "two");   // appended to the first [S]
    m_ini.SetInt("New", "N", -12);      // new section
    m_ini.SetFloat("New", "F", 1.5);    // "%f"
    // A key goes into the first section the lookup finds; the existing Z in the second [S] is not
    // touched, so both Z values end up in the file.
    m_ini.SetString("S", "Z", "first"); // not in the first [S]: appended there
    EXPECT_EQ(Get("S", "B"), "two");
    EXPECT_EQ(m_ini.GetInt("New", "N", 0), -12);
    EXPECT_EQ(Get("New", "F"), "1.500000");
    EXPECT_EQ(Get("S", "Z"), "first");
    const std::string out = m_tmp.File("out.ini");
    EXPECT_EQ(m_ini.Save(out.c_str()), 0);
    EXPECT_EQ(ReadText(out), "[S]\nA=1\nB=two\nZ=first\n[S]\nZ=9\n[New]\nN=-12\nF=1.500000\n");
}

TEST_F(IniFileTest, RemoveSectionAndKey) {
    LoadText("[S]\nA=1\nB=2\n[T]\nC=3\n[S]\nD=4\n");
    m_ini.RemoveKey("S", "A");
    EXPECT_TRUE(m_ini.IsDirty());
    m_ini.RemoveSection("T");
    // Only the first matching section is removed, so the second [S] with D=4 remains.
    m_ini.RemoveSection("S");  // the first [S] only
    EXPECT_EQ(m_ini.Save(), 0);
    EXPECT_EQ(ReadText(m_path), "[S]\nD=4\n");

    // Removing what is not there changes nothing.
    m_ini.RemoveKey("S", "none");
    // After the save above cleared the flag, removing a key or section that is not there leaves
    // the object clean.
    m_ini.RemoveSection("none");
    EXPECT_FALSE(m_ini.IsDirty());
}

// A save fails with 1 when there is no file name or the file cannot be opened, and a failed save
// leaves the object dirty so the change is not lost.
TEST_F(IniFileTest, SaveFailures) {
    KvIniFile fresh;
    fresh.SetString("S", "A", "1");
    EXPECT_EQ(fresh.Save(), 1);  // no name to write to
    const std::string bad = m_tmp.File("no/such/dir.ini");
    m_log.Clear();
    EXPECT_EQ(fresh.Save(bad.c_str()), 1);
    EXPECT_EQ(m_log.Count("fIniFile:" + bad + " open failed!"), 1);
    EXPECT_TRUE(fresh.IsDirty());
}

// The extension of the last component is replaced by ".ini", or ".ini" is appended when there is
// none. Dots in directory names such as "app.d" or ".local" are ignored, and only the last dot of
// the file name counts, so "tool.v2.run" gives "tool.v2.ini". Backslashes separate components too,
// and the directory keeps its trailing separator.
TEST(ProgramIniTest, PathsFromTheProgramPath) {
    struct Case {
        const char* program;
        const char* ini;
        const char* dir;
    };
    const Case cases[] = {
        {"C:\\app\\receiver.exe", "C:\\app\\receiver.ini", "C:\\app\\"},
        {"/opt/kv/kvrecv", "/opt/kv/kvrecv.ini", "/opt/kv/"},
        {"/opt/kv/kvrecv.bin", "/opt/kv/kvrecv.ini", "/opt/kv/"},
        {"/home/u/.local/bin/kvrecv", "/home/u/.local/bin/kvrecv.ini", "/home/u/.local/bin/"},
        {"/srv/app.d/tool.v2.run", "/srv/app.d/tool.v2.ini", "/srv/app.d/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(Kv_GetIniPathOf(c.program), c.ini);
        EXPECT_EQ(Kv_GetProgramDirOf(c.program), c.dir);
    }
    const std::string self = kv::ProgramPath();
    EXPECT_EQ(Kv_GetProgramIniPath(), Kv_GetIniPathOf(self));
    EXPECT_EQ(Kv_GetProgramDir(), self.substr(0, self.rfind('/') + 1));
}

// The file is removed before and after, so the outcome does not depend on what an earlier run left
// behind.
TEST(ProgramIniTest, WriteAndReadTheProgramsIniFile) {
    const std::string path = Kv_GetProgramIniPath();
    std::remove(path.c_str());
    char out[KV_INI_VALUE_SIZE] = "";
    EXPECT_EQ(Kv_ReadProgramIniString("Config", "Name", out, "fallback"), 0);
    EXPECT_STREQ(out, "fallback");

    EXPECT_EQ(Kv_WriteProgramIniString("Config", "Name", "receiver"), 0);
    EXPECT_EQ(Kv_WriteProgramIniInt("Config", "Port", 8080), 0);
    EXPECT_EQ(ReadText(path), "[Config]\nName=receiver\nPort=8080\n");

    EXPECT_EQ(Kv_ReadProgramIniString("Config", "Name", out, "fallback"), 1);
    EXPECT_STREQ(out, "receiver");
    // With a null fallback a missing key empties out rather than keeping the "receiver" left there
    // by the read before.
    EXPECT_EQ(Kv_ReadProgramIniString("Config", "Absent", out, nullptr), 0);
    EXPECT_STREQ(out, "");
    std::remove(path.c_str());
}

}  // namespace

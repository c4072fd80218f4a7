/*
 * Tests how the receiver's directories are found: the videos directory from an XDG user-dirs file,
 * the search order for the settings file, and the full set of paths for a build tree and for an
 * installed prefix. Each test builds a FakeSession, a temporary root with HOME and the XDG
 * variables pointing into it. Paths come from KvResolveAppPaths. KvPrepareAppPaths is called after
 * it to create the directories and copy the web files, and it reports a failure's reason in a
 * string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "AppPaths.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent directories first because opening an ofstream does not create them.
void Touch(const std::string& path, const char* text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

struct UserDirsCase {
    const char* name;
    const char* text;
    const char* expected;  // with HOME=/home/u
};

class UserDirsTest : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirsTest, FindsTheVideosDirectory) {
    EXPECT_EQ(KvParseUserDirsVideos(GetParam().text, "/home/u"), GetParam().expected);
}

// The cases pin the parsing rules. A value must be double-quoted and either absolute or start with
// $HOME as a whole name. Blanks around = and a CR before the newline are tolerated. A later
// assignment overrides an earlier one, and a trailing slash is dropped. Anything else yields an
// empty string.
INSTANTIATE_TEST_SUITE_P(
    Lines, UserDirsTest,
    ::testing::Values(
        UserDirsCase{"HomeRelative", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/u/Videos"},
        UserDirsCase{"Absolute", "XDG_VIDEOS_DIR=\"/data/films/\"\n", "/data/films"},
        UserDirsCase{"AmongOthersWithComments",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "  XDG_VIDEOS_DIR = \"$HOME/Vidéos\"\r\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
                     "/home/u/Vidéos"},
        UserDirsCase{"LastAssignmentWins", "XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", "/home/u/b"},
        UserDirsCase{"Commented", "#XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", ""},
        UserDirsCase{"RelativeRefused", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
        UserDirsCase{"Unquoted", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
        UserDirsCase{"OtherVariableOfSamePrefix", "XDG_VIDEOS_DIRX=\"$HOME/x\"\n", ""},
        UserDirsCase{"HomePrefixOnlyAsWholeName", "XDG_VIDEOS_DIR=\"$HOMEX/v\"\n", ""},
        UserDirsCase{"NoNewlineAtEnd", "XDG_VIDEOS_DIR=\"$HOME/V\"", "/home/u/V"},
        UserDirsCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A fake home with the variables an XDG session sets pointing into it.
struct FakeSession {
    kv::TempDir root;
    KvPathEnvironment env;
    // All five directories sit under the one temporary root, and only home is created, so the
    // other trees exist only where a test writes into them.
    FakeSession() {
        env.home = root.File("home");
        env.xdgConfigHome = root.File("config");
        env.xdgRuntimeDir = root.File("run");
        env.xdgStateHome = root.File("state");
        env.systemConfigDir = root.File("etc");
        env.uid = 4242;
        fs::create_directories(env.home);
    }
};

TEST(AppPathsTest, VideosDirectoryFromVariableFileOrDefault) {
    FakeSession s;
    EXPECT_EQ(KvVideosDir(s.env), s.env.home + "/Videos");
    Touch(s.env.xdgConfigHome + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Films\"\n");
    EXPECT_EQ(KvVideosDir(s.env), s.env.home + "/Films");
    // A directory switched off is written as $HOME itself: recordings go to ~/Videos.
    Touch(s.env.xdgConfigHome + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/\"\n");
    EXPECT_EQ(KvVideosDir(s.env), s.env.home + "/Videos");
    s.env.xdgVideosDir = "/media/v";
    EXPECT_EQ(KvVideosDir(s.env), "/media/v");
    // Without XDG_CONFIG_HOME the file is read from ~/.config.
    s.env.xdgVideosDir.clear();
    s.env.xdgConfigHome.clear();
    Touch(s.env.home + "/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/rec\"\n");
    EXPECT_EQ(KvVideosDir(s.env), "/srv/rec");
}

// Which settings file is read, for each set of files that exist.
TEST(AppPathsTest, SettingsSearchOrder) {
    FakeSession s;
    const std::string option = s.root.File("chosen.ini");
    const std::string beside = s.root.File("bin/castreceiver.ini");
    const std::string user = s.env.xdgConfigHome + "/castreceiver/castreceiver.ini";
    const std::string system = s.env.systemConfigDir + "/castreceiver/castreceiver.ini";
    struct Case {
        bool withOption;
        std::vector<std::string> present;
        std::string expected;
    };
    // Each row lists which files exist and which one must be chosen. The order tried is the
    // --config option, the file beside the program, the user's config file, then the system one;
    // none present gives an empty string.
    const Case cases[] = {
        {true, {option, beside, user, system}, option},
        {false, {option, beside, user, system}, beside},
        {false, {user, system}, user},
        {false, {system}, system},
        {false, {}, ""},
        {true, {user}, user},  // a --config file that is missing falls through
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // The previous row's files are removed first, with errors ignored through ec, so each case
        // sees only its own files.
        fs::remove_all(s.root.File("bin"), ec);
        fs::remove_all(s.env.xdgConfigHome, ec);
        fs::remove_all(s.env.systemConfigDir, ec);
        fs::remove(option, ec);
        for (const std::string& f : c.present) Touch(f);
        const auto list = KvSettingsCandidates(c.withOption ? option : "", beside, s.env);
        EXPECT_EQ(KvFirstReadableFile(list), c.expected) << "option " << c.withOption << " files " << c.present.size();
    }
    // Without XDG_CONFIG_HOME the user's file is ~/.config/castreceiver/castreceiver.ini.
    s.env.xdgConfigHome = "relative/not/allowed";
    const auto list = KvSettingsCandidates("", beside, s.env);
    // A relative XDG_CONFIG_HOME is not used. With no option the list holds three entries: beside,
    // user, system.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], s.env.home + "/.config/castreceiver/castreceiver.ini");
}

// Only bin/web exists and there is no share/castreceiver above it, so data, web and work are all
// expected in bin and recordings in bin/ts. The runtime directory still follows XDG_RUNTIME_DIR.
TEST(AppPathsTest, BuildTreeKeepsEverythingBesideTheProgram) {
    FakeSession s;
    const std::string bin = s.root.File("build/bin");
    fs::create_directories(bin + "/web");
    // The two empty strings are the runtime and record directory options; the later calls in
    // InstalledUsesXdgDirectories fill them.
    const KvAppPaths p = KvResolveAppPaths(bin, s.env, "", "");
    EXPECT_FALSE(p.installed);
    EXPECT_EQ(p.dataDir, bin);
    EXPECT_EQ(p.webDir, bin + "/web");
    EXPECT_EQ(p.workDir, bin);
    EXPECT_EQ(p.recordDir, bin + "/ts");
    EXPECT_EQ(p.runtimeDir, s.env.xdgRuntimeDir + "/castreceiver");
}

// With the web files under prefix/share/castreceiver, the program in prefix/bin must count as
// installed. Web files are then served from a copy in the runtime directory, and recordings go to
// a castreceiver folder in the videos directory.
TEST(AppPathsTest, InstalledUsesXdgDirectories) {
    FakeSession s;
    const std::string prefix = s.root.File("usr");
    fs::create_directories(prefix + "/bin");
    Touch(prefix + "/share/castreceiver/web/Remote/index.html", "<html/>");
    Touch(prefix + "/share/castreceiver/web/AVTransport_scpd.xml", "<scpd/>");
    Touch(s.env.xdgConfigHome + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Films\"\n");

    KvAppPaths p = KvResolveAppPaths(prefix + "/bin", s.env, "", "");
    EXPECT_TRUE(p.installed);
    EXPECT_EQ(p.dataDir, prefix + "/share/castreceiver");
    EXPECT_EQ(p.runtimeDir, s.env.xdgRuntimeDir + "/castreceiver");
    EXPECT_EQ(p.webDir, p.runtimeDir + "/web");
    EXPECT_EQ(p.workDir, p.runtimeDir);
    EXPECT_EQ(p.recordDir, s.env.home + "/Films/castreceiver");
    EXPECT_EQ(p.logDir, s.env.xdgStateHome + "/castreceiver");

    std::string why;
    ASSERT_TRUE(KvPrepareAppPaths(p, &why)) << why;
    struct stat st{};
    ASSERT_EQ(stat(p.runtimeDir.c_str(), &st), 0);
    // The runtime directory must be private to its user, with permission bits exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(p.webDir + "/Remote/index.html"));
    EXPECT_TRUE(fs::is_regular_file(p.webDir + "/AVTransport_scpd.xml"));
    // A second start over the first one's copy works too.
    EXPECT_TRUE(KvPrepareAppPaths(p, &why)) << why;

    // Options override; no XDG variables: /tmp per user, ~/.local/state.
    s.env.xdgRuntimeDir.clear();
    s.env.xdgStateHome.clear();
    p = KvResolveAppPaths(prefix + "/bin", s.env, "", s.root.File("rec"));
    // Without XDG_RUNTIME_DIR the runtime directory falls back to /tmp with the uid 4242 appended.
    EXPECT_EQ(p.runtimeDir, "/tmp/castreceiver-4242");
    EXPECT_EQ(p.logDir, s.env.home + "/.local/state/castreceiver");
    EXPECT_EQ(p.recordDir, s.root.File("rec"));
    p = KvResolveAppPaths(prefix + "/bin", s.env, s.root.File("rt"), "");
    EXPECT_EQ(p.runtimeDir, s.root.File("rt"));
}

TEST(AppPathsTest, PrepareReportsTheSystemsReason) {
    FakeSession s;
    Touch(s.root.File("file"));
    KvAppPaths p;
    // The runtime directory lies under a regular file, so creating it fails and the system's own
    // error text must reach why.
    p.runtimeDir = s.root.File("file/sub");
    std::string why;
    EXPECT_FALSE(KvPrepareAppPaths(p, &why));
    EXPECT_NE(why.find("Not a directory"), std::string::npos) << why;
}

}  // namespace

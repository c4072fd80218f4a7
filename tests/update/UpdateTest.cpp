// The update check against a loopback HTTP server: every result code, the
// version comparison, the signature check and a bounded stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "TestSigner.h"
#include "UpdateChecker.h"
#include "UpdateVersion.h"

namespace fs = std::filesystem;

namespace {

// Rows expect 1 when newer is higher, 0 when equal, -1 when lower, -21 when the newer text is
// unusable and -22 when the current one is.
struct VersionCase {
    const char* newer;
    const char* current;
    int expected;
};

TEST(UpdateVersion, ComparisonTable) {
    const VersionCase cases[] = {
        {"1.0.1.5", "1.0.1.4", 1},
        {"1.0.2", "1.0.1.4", 1},
        {"1.0.1.4", "1.0.1.4", 0},
        {"1.0.2", "1.0.2.0", 0},
        {"1.0.1.3", "1.0.1.4", -1},
        {"0.9", "1.0.1.4", -1},
        {"1.0.1.5\n", "1.0.1.4", 1},
        {"1.0.1.4\r\n", "1.0.1.4", 0},
        {"1..0.1.5", "1.0.1.5", 0},  // empty parts are skipped
        {".1.0.1.5.", "1.0.1.5", 0},
        {"1.0.1.5.1", "1.0.1.4", -21},
        {"abc", "1.0.1.4", -21},
        {"", "1.0.1.4", -21},
        {"\n", "1.0.1.4", -21},
        {"1.0.x.5", "1.0.1.4", -21},
        {"1.0.1.5", "", -22},
        {"1.0.1.5", "1.2.3.4.5", -22},
        {"2", "10", -1},  // numbers, not text
        {"1.0.10", "1.0.9", 1},
    };
    // Both strings go into the failure message, so a failing row can be told apart.
    for (const VersionCase& c : cases)
        EXPECT_EQ(KvCompareVersion(c.newer, c.current), c.expected) << '"' << c.newer << "\" vs \"" << c.current << '"';
}

TEST(UpdateUrl, HttpsRequiredUnlessLoopback) {
    const std::pair<const char*, bool> cases[] = {
        {"https://updates.example.org/linuxrecv/", true},
        {"http://updates.example.org/linuxrecv/", false},
        {"http://127.0.0.1:8080/recv/", true},
        {"http://127.12.0.3/recv/", true},
        {"http://localhost:9/recv/", true},
        {"http://[::1]:9/recv/", true},
        {"http://127.0.0.1.example.org/", false},
        {"http://127.0.0.1@example.org/", false},
        {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///tmp/", false},
        {"127.0.0.1/recv/", false},
        {"https://", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(KvUpdateUrlAllowed(url), allowed) << url;
}

// Expected byte for byte: CRLF line breaks, the version prefixed with "v", the notes last.
TEST(UpdateQuestion, CarriesVersionAndNotes) {
    EXPECT_EQ(KvUpdateQuestionCaption(), "Brisval投屏-发现新版本");
    EXPECT_EQ(KvUpdateQuestionText("1.0.1.5", "fixes"),
              "Brisval投屏有新的版本，是否进行升级？\r\nBrisval投屏windows版 v1.0.1.5\r\n\r\n更新内容如下：\r\nfixes");
}

// Binary read, so comparing with kProgram is exact; a missing file yields an empty string.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own server on a fresh port, a fresh key pair and its own temp directory; the
// hooks only record what the checker asked, opened and whether it ended the application.
class UpdateCheck : public ::testing::Test {
protected:
    // The ASSERT stops the test here if the server could not start.
    void SetUp() override {
        ASSERT_TRUE(server.Ok());
        char tmpl[] = "/tmp/kvupdate-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        settings.baseUrl = server.BaseUrl();
        settings.currentVersion = "1.0.1.4";
        settings.downloadDir = dir.string();
        settings.publicKey = signer.PublicKey();
        settings.openWait = std::chrono::milliseconds(0);
        // The ask hook stores caption and text joined by "|" and returns whatever consent the test
        // set, kNo unless changed.
        hooks.ask = [this](const std::string& caption, const std::string& text, const std::atomic<bool>&) {
            asked = caption + "|" + text;
            return consent;
        };
        hooks.open = [this](const std::string& path) {
            opened = path;
            return true;
        };
        hooks.endApplication = [this] { ended.store(true); };
    }
    void TearDown() override { fs::remove_all(dir); }

    // Serves the four files with status 200; a test then replaces a single route, e.g. with a 404,
    // to make one file fail.
    void Publish(const std::string& version, const std::string& notes, const std::string& program,
                 const std::string& sig) {
        server.Set("/recv/castreceiver-version.txt", {200, version, 0, {}, false});
        server.Set("/recv/castreceiver-update-info.txt", {200, notes, 0, {}, false});
        server.Set("/recv/castreceiver-update.deb", {200, program, 0, {}, false});
        server.Set("/recv/castreceiver-update.deb.sig", {200, sig, 0, {}, false});
    }
    // Signed with the fixture's key, so it matches settings.publicKey.
    void PublishSigned(const std::string& version) { Publish(version, "notes", kProgram, signer.Sign(kProgram)); }
    bool Requested(const std::string& file) const {
        const auto r = server.Requests();
        return std::find(r.begin(), r.end(), "/recv/" + file) != r.end();
    }
    fs::path Program() const { return dir / "castreceiver-update.deb"; }
    // A refused or failed download is expected to leave neither the final name nor the ".part"
    // name behind.
    bool NoDownloadLeft() const { return !fs::exists(Program()) && !fs::exists(dir / "castreceiver-update.deb.part"); }

    // 19 bytes of script plus 5000 padding bytes, 5019 in all, which is above the 1000-byte limit
    // set in OversizedProgramIsFourAndRemoved.
    const std::string kProgram = std::string("#!/bin/sh\necho new\n") + std::string(5000, 'x');
    LoopbackHttpServer server;
    TestSigner signer;
    fs::path dir;
    KvUpdateSettings settings;
    KvUpdateHooks hooks;
    KvConsent consent = KvConsent::kNo;
    std::string asked;
    std::string opened;
    std::atomic<bool> ended{false};
    // Declared last, so it is destroyed first, before the server, the signer and the members its
    // hooks write to.
    CUpdateChecker checker;
};

// Only a Yes gives 0: the file is in place under its final name, is opened through the hook and
// the application is ended.
TEST_F(UpdateCheck, AcceptedUpdateIsOpenedAndEndsTheApplication) {
    PublishSigned("1.0.1.5");
    consent = KvConsent::kYes;
    kv::LogCapture log;
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 0);
    EXPECT_EQ(opened, Program().string());
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(ReadFile(Program()), kProgram);
    EXPECT_FALSE(fs::exists(dir / "castreceiver-update.deb.part"));
    EXPECT_NE(asked.find("v1.0.1.5\r\n\r\n更新内容如下：\r\nnotes"), std::string::npos);
    // The log line names the update version first, then the running one, and appears exactly once.
    EXPECT_EQ(log.Count("CheckForUpdate.updateVersion[1.0.1.5],fileVersion[1.0.1.4]"), 1);
}

TEST_F(UpdateCheck, NoServerIsOne) {
    // A port that was free a moment ago: nothing listens there.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Closing without listening frees the port, so a connect there is refused; that is expected to
    // give 1, like a refused URL.
    close(fd);
    settings.baseUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/recv/";
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 1);
}

// An ftp URL is expected to be rejected before any request, so the server's log stays empty.
TEST_F(UpdateCheck, RefusedUrlIsOneWithoutAnyRequest) {
    settings.baseUrl = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/recv/";
    kv::LogCapture log;
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 1);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(log.CountContaining("UpdateUrl refused"), 1);
}

// Each of the three files becomes a 404 in turn; each is expected to give 2 with no download left
// and no question asked.
TEST_F(UpdateCheck, MissingFileIsTwo) {
    for (const char* missing : {"castreceiver-version.txt", "castreceiver-update-info.txt", "castreceiver-update.deb"}) {
        SCOPED_TRACE(missing);
        PublishSigned("1.0.1.5");
        server.Set(std::string("/recv/") + missing, {404, "", 0, {}, false});
        EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 2);
        EXPECT_TRUE(NoDownloadLeft());
        EXPECT_TRUE(asked.empty());
    }
}

TEST_F(UpdateCheck, EmptyTextIsThree) {
    Publish("", "notes", kProgram, signer.Sign(kProgram));
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 3);
    Publish("1.0.1.5", "", kProgram, signer.Sign(kProgram));
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 3);
    // A text that ends at its first zero byte.
    Publish(std::string("\0 1.0.1.5", 9), "notes", kProgram, signer.Sign(kProgram));
    // A version text that starts with a zero byte counts as empty; in none of the three runs is
    // the program fetched.
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 3);
    EXPECT_FALSE(Requested("castreceiver-update.deb"));
}

// Four signature failures; in each the program is fetched first, then rejected with 4, both file
// names removed, no question and one log line.
TEST_F(UpdateCheck, UnsignedDownloadIsRemovedAndFour) {
    TestSigner stranger;
    const std::string badSigs[] = {
        "",                                   // no signature beside the file
        stranger.Sign(kProgram),              // another key
        signer.Sign(kProgram + "tampered"),   // another file
        signer.Sign(kProgram).substr(0, 63),  // cut short
    };
    for (size_t i = 0; i < std::size(badSigs); ++i) {
        SCOPED_TRACE(i);
        Publish("1.0.1.5", "notes", kProgram, badSigs[i]);
        // For the first case the signature file itself is a 404, not an empty body.
        if (i == 0) server.Set("/recv/castreceiver-update.deb.sig", {404, "", 0, {}, false});
        kv::LogCapture log;
        EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 4);
        EXPECT_TRUE(Requested("castreceiver-update.deb"));
        EXPECT_TRUE(NoDownloadLeft());
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(log.CountContaining("signature of castreceiver-update.deb is missing or wrong"), 1);
    }
}

// With the key in settings replaced by a value-initialized one, a download signed by the fixture's
// key is still expected to give 4 and leave nothing.
TEST_F(UpdateCheck, NoBuiltInKeyRefusesEveryDownload) {
    PublishSigned("1.0.1.5");
    settings.publicKey = KvUpdatePublicKey{};
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 4);
    EXPECT_TRUE(NoDownloadLeft());
}

// The download directory was never created; that is expected to give 4, the same code as a bad
// signature.
TEST_F(UpdateCheck, UnwritableDirectoryIsFour) {
    PublishSigned("1.0.1.5");
    settings.downloadDir = (dir / "missing").string();
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 4);
}

// The 1000-byte limit is below the 5019-byte program, so 4 is expected and the partial file
// removed.
TEST_F(UpdateCheck, OversizedProgramIsFourAndRemoved) {
    PublishSigned("1.0.1.5");
    settings.maxProgramBytes = 1000;
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 4);
    EXPECT_TRUE(NoDownloadLeft());
}

// An empty running version is expected to give 5 before the program is fetched.
TEST_F(UpdateCheck, UnknownRunningVersionIsFive) {
    PublishSigned("1.0.1.5");
    settings.currentVersion.clear();
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 5);
    EXPECT_FALSE(Requested("castreceiver-update.deb"));
}

// Equal, older, five-part and unreadable versions all give 6 and one log line, so a version that
// cannot be read is treated as not newer.
TEST_F(UpdateCheck, NotNewerIsSixWithoutDownload) {
    for (const char* version : {"1.0.1.4", "1.0.1.4\n", "1.0.1.3", "1.0.1.5.1", "abc"}) {
        SCOPED_TRACE(version);
        PublishSigned(version);
        kv::LogCapture log;
        EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 6);
        EXPECT_EQ(log.Count("CheckForUpdate...UpdateNotRequired"), 1);
    }
    EXPECT_FALSE(Requested("castreceiver-update.deb"));
}

TEST_F(UpdateCheck, DeclinedOrNotAskedIsSevenAndTheDownloadStays) {
    for (KvConsent answer : {KvConsent::kNo, KvConsent::kNotAsked}) {
        PublishSigned("1.0.1.5\n");
        consent = answer;
        EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 7);
        EXPECT_EQ(ReadFile(Program()), kProgram);
        EXPECT_TRUE(opened.empty());
        EXPECT_FALSE(ended.load());
    }
    // No ask hook at all is expected to give 7 as well.
    hooks.ask = nullptr;  // headless: nobody to ask
    EXPECT_EQ(checker.CheckForUpdate(settings, hooks), 7);
}

// An empty base URL refuses Start; the later Stop is expected to do nothing and LastResult to stay
// -1.
TEST_F(UpdateCheck, EmptyBaseUrlStartsNothing) {
    settings.baseUrl.clear();
    EXPECT_FALSE(checker.Start(settings, hooks));
    checker.Stop();
    EXPECT_EQ(checker.LastResult(), -1);
}

// Stop may cut the run short, so the test reads LastResult rather than expecting 6 and checks that
// exactly that value was logged.
TEST_F(UpdateCheck, ThreadLogsItsResult) {
    PublishSigned("1.0.1.4");
    kv::LogCapture log;
    ASSERT_TRUE(checker.Start(settings, hooks));
    // A second Start before Stop is expected to be refused.
    EXPECT_FALSE(checker.Start(settings, hooks));
    checker.Stop();  // joins; the check has either ended or was aborted
    const int ret = checker.LastResult();
    EXPECT_EQ(log.Count("softwareUpdate.ret=" + std::to_string(ret)), 1);
}

// The program route stalls; the test waits until the server has logged that path, so Stop lands
// mid-transfer, which is expected to give 2 and leave no ".part".
TEST_F(UpdateCheck, StopEndsAStalledTransfer) {
    PublishSigned("1.0.1.5");
    server.Set("/recv/castreceiver-update.deb", {200, "", 0, {}, /*stall=*/true});
    ASSERT_TRUE(checker.Start(settings, hooks));
    while (!Requested("castreceiver-update.deb")) usleep(10 * 1000);
    checker.Stop();  // returns once libcurl's progress callback has aborted the transfer
    EXPECT_EQ(checker.LastResult(), 2);
    EXPECT_TRUE(NoDownloadLeft());
}

TEST_F(UpdateCheck, StopAbandonsAnUnansweredQuestion) {
    PublishSigned("1.0.1.5");
    std::atomic<bool> asking{false};
    // The hook spins until the checker's stop flag is set, like a dialog nobody answers.
    hooks.ask = [&](const std::string&, const std::string&, const std::atomic<bool>& stop) {
        asking.store(true);
        while (!stop.load()) usleep(1000);
        return KvConsent::kNotAsked;
    };
    ASSERT_TRUE(checker.Start(settings, hooks));
    while (!asking.load()) usleep(1000);
    // Stop is expected to set the flag the hook watches, so the join finishes and the result is 7,
    // the same as a declined update.
    checker.Stop();
    EXPECT_EQ(checker.LastResult(), 7);
}

}  // namespace

// A 100 MB program download goes to disk in chunks: the peak memory of this
// process (its own test binary) stays far below the file's size.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "LoopbackHttpServer.h"
#include "TestSigner.h"
#include "UpdateChecker.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSize = 100ull * 1024 * 1024;

void Pattern(uint64_t offset, char* out, size_t len) {
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
}

long CurrentRssKb() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

TEST(UpdateStream, HundredMegabytesGoToDiskNotMemory) {
    TestSigner signer;
    // The digest of the generated file, made in chunks as well.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha512(), nullptr);
    std::vector<char> chunk(64 * 1024);
    for (uint64_t off = 0; off < kSize; off += chunk.size()) {
        Pattern(off, chunk.data(), chunk.size());
        EVP_DigestUpdate(md, chunk.data(), chunk.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_DigestFinal_ex(md, digest, &digestLen);
    EVP_MD_CTX_free(md);

    LoopbackHttpServer server;
    ASSERT_TRUE(server.Ok());
    server.Set("/recv/castreceiver-version.txt", {200, "9.0", 0, {}, false});
    server.Set("/recv/castreceiver-update-info.txt", {200, "big", 0, {}, false});
    server.Set("/recv/castreceiver-update.deb", {200, "", kSize, Pattern, false});
    server.Set("/recv/castreceiver-update.deb.sig", {200, signer.SignDigest(digest, digestLen), 0, {}, false});

    char tmpl[] = "/tmp/kvupdate-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    KvUpdateSettings settings;
    settings.baseUrl = server.BaseUrl();
    settings.currentVersion = "1.0.1.4";
    settings.downloadDir = dir.string();
    settings.publicKey = signer.PublicKey();

    const long before = CurrentRssKb();
    ASSERT_GT(before, 0);
    CUpdateChecker checker;
    const int ret = checker.CheckForUpdate(settings, KvUpdateHooks{});  // nobody asked: 7, the file stays
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long growthKb = usage.ru_maxrss - before;
    std::printf("peak RSS %ld KB, growth during the download %ld KB\n", usage.ru_maxrss, growthKb);

    EXPECT_EQ(ret, 7);
    const fs::path program = dir / "castreceiver-update.deb";
    EXPECT_EQ(fs::exists(program) ? fs::file_size(program) : 0, kSize);
    EXPECT_EQ(checker.DownloadedBytes(), kSize);
    // Holding the file would add 100 MB; streaming adds buffers of some KB.
    EXPECT_LT(growthKb, 25 * 1024);
    fs::remove_all(dir);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "KvMessageBox.h"
#include "TempDir.h"

namespace kv {
namespace {

// Runs `body` with standard error sent to a file and returns what it wrote.
template <typename F>
std::string CaptureStderr(F body) {
    TempDir dir;
    const std::string path = dir.File("stderr");
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(f);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without SDL's video subsystem there is no display to show a box on.
TEST(MessageBoxTest, WithoutDisplayGoesToStandardError) {
    const std::string out = CaptureStderr([] { Kv_MessageBox("生成二维码失败,请重启应用!", "Receiver"); });
    EXPECT_EQ(out, "Receiver: 生成二维码失败,请重启应用!\n");
}

TEST(MessageBoxTest, DefaultCaptionIsTheProgramName) {
    const std::string out = CaptureStderr([] { Kv_MessageBox("text"); });
    EXPECT_EQ(out, "platform_pairing_tests: text\n");
}

}  // namespace
}  // namespace kv

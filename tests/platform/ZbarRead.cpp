#include "ZbarRead.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace kv::test {

namespace {

// Runs a shell command and returns its standard output, or nothing when it
// exits unsuccessfully.
std::optional<std::string> Run(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

bool ZbarAvailable() { return std::system("command -v zbarimg >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") == 0; }

std::optional<std::string> ZbarRead(const std::string& imagePath) {
    // zbar reads PNG reliably across builds; BMP and PBM go through convert.
    const std::string png = imagePath + ".png";
    if (!Run("convert '" + imagePath + "' '" + png + "' 2>/dev/null")) return std::nullopt;
    auto text = Run("zbarimg --raw -q -Sdisable -Sqrcode.enable '" + png + "' 2>/dev/null");
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

}  // namespace kv::test

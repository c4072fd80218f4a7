/*
 * Writes program output to stdout and failures to stderr under one shared mutex, so lines from
 * different threads never interleave, and flushes each write at once. Format and PrintLine build
 * their text in a 1024-byte stack buffer and cut longer text. PrintVersion returns 0 and Fail
 * returns 1, so main can return their results directly.
 */
#include "KvToolPrint.h"

#include <cstdarg>
#include <mutex>

namespace kvtool {

namespace {

std::mutex g_printLock;  // one line at a time, from any thread

}  // namespace

void PrintLine(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    // Leaving one byte spare keeps room to put the newline over the terminator. n is the
    // untruncated length, so it is clamped to 1022 below; the line then ends in a newline instead
    // of a NUL.
    int n = std::vsnprintf(line, sizeof(line) - 1, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    line[n] = '\n';
    // The lock is taken only for the write, after formatting.
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fwrite(line, 1, static_cast<size_t>(n) + 1, stdout);
    std::fflush(stdout);
}

void PrintText(std::string_view text) {
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int PrintVersion(std::string_view program) {
    std::lock_guard<std::mutex> guard(g_printLock);
    std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), KV_PACKAGE_VERSION);
    std::fflush(stdout);
    return 0;
}

int Fail(std::string_view program, std::string_view reason) {
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(reason.size()), reason.data());
    std::fflush(stderr);
    return 1;
}

std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the full length even when it truncates, so at most 1023 characters are
    // kept.
    return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

}  // namespace kvtool

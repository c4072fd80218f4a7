#pragma once
// Output of the tools: whole lines, each written and flushed at once, never
// interleaved between threads, so that a reader of the pipe sees every event
// as it happens.
#include <cstdio>
#include <string>
#include <string_view>

namespace kvtool {

// printf-style line on standard output (the newline is added; a line longer
// than 1023 bytes is cut).
void PrintLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A text of any length as one line on standard output.
void PrintText(std::string_view text);
// "PROGRAM: REASON" on standard error; returns 1, the exit status of a
// refused start.
int Fail(std::string_view program, std::string_view reason);
// "PROGRAM VERSION" (the package's version) on standard output; returns 0,
// the exit status of --version.
int PrintVersion(std::string_view program);
// printf into a std::string (up to 1023 bytes).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvtool

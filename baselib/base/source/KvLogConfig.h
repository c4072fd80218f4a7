#pragma once
// The logger's configuration text: its parser and the defaults it shares
// with the logger table. Private to the logger's sources.
//
// Text format: "#" comment lines; "[key]" starts a logger ("debug" means the
// main logger, "Debug"); then "setting = value" lines. Settings and values
// are described with ILog4zManager in KvLog.h.
#include <string>
#include <string_view>
#include <vector>

#include "KvLog.h"

namespace kvlog {

constexpr const char* kMainLoggerKey = "Debug";
constexpr const char* kDefaultPath = "./log/";
constexpr unsigned kDefaultLimitMb = 100;

// One logger's settings as read from configuration text.
struct ParsedLogger {
    std::string key;
    std::string name;
    std::string path = kDefaultPath;
    int level = KV_LOG_LEVEL_DEBUG;
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    unsigned limitsizeMb = kDefaultLimitMb;
    bool fileLine = true;
    bool enable = false;
    long long reserveSeconds = 0;
};

// Appends the loggers named in `text` to `out`, in the order of their first
// "[key]" line; every setting the text leaves out keeps its default.
// Warnings (a duplicate key, a setting before any key) go to the console.
// May throw std::bad_alloc.
bool ParseLogConfig(std::string_view text, std::vector<ParsedLogger>& out);

// Reads the whole file at `path` into `out`; false when it cannot be opened.
// May throw std::bad_alloc.
bool ReadLogConfigFile(const std::string& path, std::string& out);

// Directory form used for a logger path: backslashes become slashes and a
// slash ends the path.
std::string FixLogPath(std::string_view in);

}  // namespace kvlog

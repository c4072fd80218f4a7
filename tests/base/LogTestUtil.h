#pragma once
// Helpers shared by the logger tests: a scratch directory, file listing and
// reading, local-time construction and the manager reset between tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "KvLog.h"
#include "KvProcess.h"

namespace kvtest {

using TempDir = kv::TempDir;

// Regular files under `root`, as paths relative to it, sorted.
inline std::vector<std::string> ListFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines of a log file, each with its "\r\n".
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    return lines;
}

// Seconds since 1970 of a local date and time.
inline int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

inline std::string ProcessName() {
    const std::string p = kv::ProgramPath();
    return p.substr(p.find_last_of('/') + 1);
}

inline std::string PidText() {
    char buf[32];
    snprintf(buf, sizeof(buf), "%06u", kv::ProcessId());
    return buf;
}

// Expected log file name for logger `name` opened at the given local minute.
inline std::string LogFileName(const std::string& name, int year, int month, int day, int hour, int minute,
                               unsigned index) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log", ProcessName().c_str(), name.c_str(), year,
             month, day, hour, minute, PidText().c_str(), index);
    return buf;
}

// Gives logger `id` the default settings, writing into `dir`, quiet on the console.
inline void ResetLogger(int id, const std::string& dir, const char* name) {
    ILog4zManager* m = ILog4zManager::getInstance();
    m->setLoggerName(id, name);
    m->setLoggerPath(id, dir.c_str());
    m->setLoggerLevel(id, KV_LOG_LEVEL_DEBUG);
    m->setLoggerDisplay(id, false);
    m->setLoggerOutFile(id, true);
    m->setLoggerFileLine(id, true);
    m->setLoggerLimitsize(id, 100);
    m->setLoggerMonthdir(id, false);
    m->setLoggerReserveTime(id, 0);
    m->enableLogger(id, true);
}

}  // namespace kvtest

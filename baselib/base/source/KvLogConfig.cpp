// The logger's configuration: parsing the text, reading the file, and the
// manager's calls that apply a configuration (again, when reloaded).
#include "KvLogConfig.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KvLogManager.h"

namespace kvlog {

namespace {

// Lowercases ASCII letters only; every other byte passes through unchanged, so settings and
// keywords match case-insensitively only in ASCII.
std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips spaces, tabs, CR and LF from both ends, so CRLF files parse like LF files. A line made
// only of these gives an empty view, which the parser skips.
std::string_view Trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

// Example: C:\logs becomes C:/logs/, ./log/ is unchanged, and an empty input becomes "/".
std::string FixLogPath(std::string_view in) {
    std::string p(in);
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p.back() != '/') p.push_back('/');
    return p;
}

bool ReadLogConfigFile(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    // Cleared only once the file is open, so on failure `out` keeps what it held. The loop ends
    // when fread returns 0, at end of file or on a read error, and true is returned either way.
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

bool ParseLogConfig(std::string_view text, std::vector<ParsedLogger>& out) {
    // A UTF-8 byte order mark at the very start is dropped so it does not become part of the first
    // line.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);

    ParsedLogger* current = nullptr;
    std::string currentKey;
    int lineNo = 0;
    size_t pos = 0;
    // The <= lets a last line without a newline be read. Example: "a\nb" (size 3): the first pass
    // reads a and sets pos 2, the second finds no newline, reads b and sets pos 4, which ends the
    // loop. Text ending in a newline yields one extra empty line, which is skipped.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        // Only a line whose first non-blank character is # is a comment; a # after a setting stays
        // part of its value.
        if (line.empty() || line[0] == '#') continue;

        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string key(Trim(line.substr(1, line.size() - 2)));
            // Only the exact lowercase "debug" is renamed; "[Debug]" already equals
            // kMainLoggerKey, while "[DEBUG]" makes a separate logger.
            if (key == "debug") key = kMainLoggerKey;
            current = nullptr;
            // Searches all of `out`, including entries there before the call, so a repeated key
            // warns and its later settings merge into the first entry. `current` is reset at each
            // header, so it never points at an element moved by push_back.
            for (auto& p : out)
                if (p.key == key) current = &p;
            if (current) {
                ShowText("log4z configure warning: duplicate logger key:[%s] at line: %d \r\n", key.c_str(),
                         lineNo);
            } else {
                ParsedLogger p;
                p.key = key;
                p.name = key;
                // Only the main logger starts enabled; any other needs "enable = true".
                p.enable = key == kMainLoggerKey;
                out.push_back(std::move(p));
                current = &out.back();
            }
            currentKey = key;
            continue;
        }

        // Lines with no '=' are ignored without a warning; the split is at the first '=', so a
        // value may contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string setting = ToLower(Trim(line.substr(0, eq)));
        const std::string value(Trim(line.substr(eq + 1)));
        // Settings before the first header have no logger: they warn, with an empty current key,
        // and are skipped.
        if (!current) {
            ShowText("log4z configure warning: not found current logger name:[%s] at line:%d, key=%s, value=%s \r\n",
                     currentKey.c_str(), lineNo, setting.c_str(), value.c_str());
            continue;
        }
        const std::string lower = ToLower(value);
        // Every value except false or 0, in any case, counts as on, including an empty value or
        // "no".
        const bool on = !(lower == "false" || lower == "0");
        if (setting == "name") {
            current->name = value;
        } else if (setting == "path") {
            current->path = FixLogPath(value);
        } else if (setting == "level") {
            // An unknown level name leaves the level as it was, with no warning.
            if (lower == "trace" || lower == "all")
                current->level = KV_LOG_LEVEL_TRACE;
            else if (lower == "debug")
                current->level = KV_LOG_LEVEL_DEBUG;
            else if (lower == "info")
                current->level = KV_LOG_LEVEL_INFO;
            else if (lower == "warn" || lower == "warning")
                current->level = KV_LOG_LEVEL_WARN;
            else if (lower == "error")
                current->level = KV_LOG_LEVEL_ERROR;
            else if (lower == "alarm")
                current->level = KV_LOG_LEVEL_ALARM;
            else if (lower == "fatal")
                current->level = KV_LOG_LEVEL_FATAL;
        } else if (setting == "display") {
            current->display = on;
        } else if (setting == "outfile") {
            current->outfile = on;
        } else if (setting == "monthdir") {
            current->monthdir = on;
        } else if (setting == "limitsize") {
            // atoi gives 0 for text that is not a number.
            current->limitsizeMb = static_cast<unsigned>(atoi(value.c_str()));
        } else if (setting == "fileline") {
            current->fileLine = on;
        } else if (setting == "enable") {
            current->enable = on;
        } else if (setting == "reserve") {
            // Keeping time in seconds; 0, the default and what non-numeric text gives, turns off
            // deleting old files.
            current->reserveSeconds = atoll(value.c_str());
        }
    }
    // Malformed lines are skipped, so parsing never reports false.
    return true;
}

// Each parsed logger goes through the public setters, so while the writer runs the settings are
// queued in the text's order. A full table (createLogger gives -1) skips that logger; loggers
// absent from the text keep their current settings.
bool LogerManager::applyConfig(const std::vector<ParsedLogger>& loggers) {
    for (const ParsedLogger& p : loggers) {
        // For a key already in the table createLogger returns its existing id, so a reload updates
        // loggers in place.
        const int id = createLogger(p.key.c_str());
        if (id < 0) continue;
        setLoggerName(id, p.name.c_str());
        setLoggerPath(id, p.path.c_str());
        setLoggerLevel(id, p.level);
        setLoggerFileLine(id, p.fileLine);
        setLoggerDisplay(id, p.display);
        setLoggerOutFile(id, p.outfile);
        setLoggerLimitsize(id, p.limitsizeMb);
        setLoggerMonthdir(id, p.monthdir);
        setLoggerReserveTime(id, p.reserveSeconds);
        // Set last: switching on is immediate in enableLogger, but its queued record still follows
        // the other settings.
        enableLogger(id, p.enable);
    }
    return true;
}

// Parses all the text before applying any of it, so bad_alloc while parsing leaves every logger
// unchanged.
bool LogerManager::configFromStringImpl(std::string_view text) {
    try {
        std::vector<ParsedLogger> loggers;
        if (!ParseLogConfig(text, loggers)) return false;
        return applyConfig(loggers);
    } catch (...) {
        return false;  // out of memory: the configuration is not applied
    }
}

bool LogerManager::config(const char* configPath) {
    try {
        return configImpl(configPath);
    } catch (...) {
        return false;
    }
}

bool LogerManager::configImpl(const char* configPath) {
    // A null path becomes empty, which then fails as an unreadable file.
    const std::string path = configPath ? configPath : "";
    {
        CKvMutex guard(&m_configLock);
        // One configuration file per manager: a second call fails even with the same path. The
        // name is stored only after a successful read, so a failed load may be retried.
        if (!m_configFile.empty()) {
            ShowText(" !!! !!! !!! !!!\r\n");
            ShowText(" !!! !!! log4z configure error: too many calls to Config. the old config file=%s,  the new "
                     "config file=%s !!! !!! \r\n",
                     m_configFile.c_str(), path.c_str());
            ShowText(" !!! !!! !!! !!!\r\n");
            return false;
        }
    }
    std::string content;
    if (path.empty() || !ReadLogConfigFile(path, content)) {
        ShowText(" !!! !!! !!! !!!\r\n");
        ShowText(" !!! !!! log4z load config file error. filename=%s  !!! !!! \r\n", path.c_str());
        ShowText(" !!! !!! !!! !!!\r\n");
        return false;
    }
    {
        CKvMutex guard(&m_configLock);
        // Recorded before parsing, so updateConfig and the automatic reload read this file.
        m_configFile = path;
    }
    return configFromStringImpl(content);
}

bool LogerManager::configFromString(const char* configContent) {
    if (!configContent) return false;
    // No file is recorded, so this may be called any number of times and gives updateConfig
    // nothing to reload.
    return configFromStringImpl(configContent);
}

// Rereads the recorded file; the writer calls this on its automatic reload timer. The path is
// copied under the lock and the file is read without it.
bool LogerManager::updateConfig() {
    std::string path;
    {
        CKvMutex guard(&m_configLock);
        path = m_configFile;
    }
    if (path.empty()) return false;
    std::string content;
    if (!ReadLogConfigFile(path, content)) {
        ShowText(" !!! !!! !!! !!!\r\n");
        ShowText(" !!! !!! log4z load config file error. filename=%s  !!! !!! \r\n", path.c_str());
        ShowText(" !!! !!! !!! !!!\r\n");
        return false;
    }
    return configFromStringImpl(content);
}

}  // namespace kvlog

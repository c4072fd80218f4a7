/*
 * Works out where the receiver reads its data and writes its web root copy, runtime files,
 * recordings and logs, from the program's directory and a captured environment. KvResolveAppPaths
 * only computes strings: it treats the program as installed when there is no web folder beside it
 * but PREFIX/share/castreceiver/web exists, and otherwise keeps everything beside the program.
 * KvPrepareAppPaths must run afterwards to create the runtime directory and, when installed, copy
 * the shipped web root into it. Settings lookup is separate: KvSettingsCandidates lists INI paths
 * in priority order and KvFirstReadableFile picks the first usable one.
 */
#include "AppPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

constexpr const char* kAppName = "castreceiver";

// An unset variable gives an empty string, so callers cannot tell unset from set-but-empty;
// Absolute then rejects both.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// XDG base directory variables count only when absolute.
bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// stat follows symlinks, so a link to a directory counts; any stat failure reads as "not a
// directory".
bool IsDirectory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Examples: "/usr/bin" gives "/usr", "/bin" gives "/", "prog" gives "."; a trailing slash is not
// stripped, so "/usr/bin/" gives "/usr/bin".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Strips spaces and tabs at both ends but a carriage return only at the end, so CRLF lines parse
// like LF lines.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// An unreadable or missing file gives empty text, which the parser treats as naming nothing; only
// the first 64 KiB are kept.
std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str().substr(0, 64 * 1024);
}

// The IsDirectory check after create_directories catches a path that still is not a directory even
// when no error code was set; `why` then says "not a directory".
bool MakeDirs(const std::string& dir, std::string* why) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !IsDirectory(dir)) {
        if (why) *why = dir + ": " + (ec ? ec.message() : std::string("not a directory"));
        return false;
    }
    return true;
}

}  // namespace

// systemConfigDir keeps its "/etc" default; relative XDG values are kept here and filtered out
// later by Absolute.
KvPathEnvironment KvPathEnvironment::FromProcess() {
    KvPathEnvironment env;
    env.home = Env("HOME");
    env.xdgConfigHome = Env("XDG_CONFIG_HOME");
    env.xdgRuntimeDir = Env("XDG_RUNTIME_DIR");
    env.xdgStateHome = Env("XDG_STATE_HOME");
    env.xdgVideosDir = Env("XDG_VIDEOS_DIR");
    env.uid = static_cast<unsigned>(getuid());
    return env;
}

// Example: XDG_CONFIG_HOME="cfg" (relative) with HOME=/home/u gives /home/u/.config.
std::string KvConfigHome(const KvPathEnvironment& env) {
    return Absolute(env.xdgConfigHome) ? env.xdgConfigHome : env.home + "/.config";
}

// Example: no option, HOME=/home/u, no XDG variables: besideProgram,
// /home/u/.config/castreceiver/castreceiver.ini, /etc/castreceiver/castreceiver.ini. Duplicates
// are not removed.
std::vector<std::string> KvSettingsCandidates(const std::string& configOption, const std::string& besideProgram,
                                              const KvPathEnvironment& env) {
    std::vector<std::string> out;
    if (!configOption.empty()) out.push_back(configOption);
    out.push_back(besideProgram);
    out.push_back(KvConfigHome(env) + "/" + kAppName + "/" + kAppName + ".ini");
    out.push_back(env.systemConfigDir + "/" + kAppName + "/" + kAppName + ".ini");
    return out;
}

// Needs a regular file that access() says is readable; directories, missing paths and an empty
// path all fail and are skipped.
std::string KvFirstReadableFile(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        struct stat st{};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0) return path;
    }
    return {};
}

std::string KvParseUserDirsVideos(std::string_view text, const std::string& home) {
    std::string found;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // A final line with no newline is still processed, and the loop ends once the text is used
        // up.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view kKey = "XDG_VIDEOS_DIR";
        // A longer key such as XDG_VIDEOS_DIRX passes this prefix test but is rejected below
        // because '=' does not follow.
        if (line.substr(0, kKey.size()) != kKey) continue;
        std::string_view value = Trim(line.substr(kKey.size()));
        if (value.empty() || value.front() != '=') continue;
        value = Trim(value.substr(1));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        std::string path;
        // "$HOME" counts only when followed by '/' or the end: "$HOME/Movies" with home /home/u
        // gives /home/u/Movies, while "$HOMEX" falls through and is skipped.
        if (value.substr(0, 5) == "$HOME" && (value.size() == 5 || value[5] == '/')) {
            path = home + std::string(value.substr(5));
        } else if (!value.empty() && value.front() == '/') {
            path = std::string(value);
        } else {
            continue;  // relative paths are not allowed by the format
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        found = path;  // the last assignment wins, as when the file is sourced
    }
    return found;
}

// Order: an absolute XDG_VIDEOS_DIR, then user-dirs.dirs under the config home, then ~/Videos.
std::string KvVideosDir(const KvPathEnvironment& env) {
    if (Absolute(env.xdgVideosDir)) return env.xdgVideosDir;
    const std::string fromFile =
        KvParseUserDirsVideos(ReadSmallFile(KvConfigHome(env) + "/user-dirs.dirs"), env.home);
    // user-dirs.dirs names $HOME itself for a directory the user turned off.
    if (!fromFile.empty() && fromFile != env.home) return fromFile;
    return env.home + "/Videos";
}

KvAppPaths KvResolveAppPaths(const std::string& programDir, const KvPathEnvironment& env,
                             const std::string& runtimeOption, const std::string& recordOption) {
    KvAppPaths p;
    // Example: programDir /usr/bin gives /usr/share/castreceiver.
    const std::string shared = DirectoryOf(programDir) + "/share/" + kAppName;
    // A web folder beside the program wins, so a build tree stays a build tree even when an
    // installed copy also exists.
    p.installed = !IsDirectory(programDir + "/web") && IsDirectory(shared + "/web");
    // A given runtime option always wins; the /tmp/castreceiver-<uid> fallback is used only when
    // there is neither an option nor an absolute XDG_RUNTIME_DIR.
    if (!Absolute(env.xdgRuntimeDir) && runtimeOption.empty()) {
        p.runtimeDir = "/tmp/castreceiver-" + std::to_string(env.uid);
    } else {
        p.runtimeDir = runtimeOption.empty() ? env.xdgRuntimeDir + "/" + kAppName : runtimeOption;
    }
    if (!p.installed) {
        // A build tree: as always, everything beside the program.
        p.dataDir = programDir;
        p.webSourceDir = programDir + "/web";
        p.webDir = p.webSourceDir;
        p.workDir = programDir;
        p.recordDir = recordOption.empty() ? programDir + "/ts" : recordOption;
        p.logDir = programDir + "/log";
        return p;
    }
    p.dataDir = shared;
    p.webSourceDir = shared + "/web";
    // The renderer writes its description into the web root it serves, so
    // it serves a copy in the runtime directory.
    p.webDir = p.runtimeDir + "/web";
    p.workDir = p.runtimeDir;
    // Example: videos dir /home/u/Videos gives /home/u/Videos/castreceiver.
    p.recordDir = recordOption.empty() ? KvVideosDir(env) + "/" + kAppName : recordOption;
    // A relative or unset XDG_STATE_HOME falls back to ~/.local/state, as for the config home.
    const std::string stateHome = Absolute(env.xdgStateHome) ? env.xdgStateHome : env.home + "/.local/state";
    p.logDir = stateHome + "/" + kAppName;
    return p;
}

bool KvPrepareAppPaths(const KvAppPaths& paths, std::string* why) {
    if (!MakeDirs(paths.runtimeDir, why)) return false;
    // The mode is forced even on a directory that already existed; chmod's result is not checked.
    chmod(paths.runtimeDir.c_str(), 0700);
    // In a build tree the renderer serves the shipped web root directly, so there is nothing to
    // copy.
    if (!paths.installed || paths.webDir == paths.webSourceDir) return true;
    std::error_code ec;
    // overwrite_existing refreshes files left by an earlier run; files that exist only in the copy
    // are left in place.
    std::filesystem::copy(paths.webSourceDir, paths.webDir,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec) {
        if (why) *why = paths.webDir + ": " + ec.message();
        return false;
    }
    // Installed files are read-only; the copies are the user's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(paths.webDir, ec)) {
        std::error_code ignored;
        std::filesystem::permissions(entry.path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
    }
    return true;
}

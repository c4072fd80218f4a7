#pragma once
// A fresh directory under /tmp for one test, removed with everything in it
// when the guard goes away.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kv {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kvtestXXXXXX";
        if (const char* p = mkdtemp(tmpl)) m_path = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The directory with a trailing slash.
    std::string dir() const { return m_path + "/"; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace kv

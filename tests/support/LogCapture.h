#pragma once
// Records the messages that components log while the capture is alive.
#include <mutex>
#include <string>
#include <vector>

namespace kv {

class LogCapture {
public:
    struct Entry {
        int level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> Entries() const;
    // Number of captured messages whose text equals `text` exactly.
    int Count(const std::string& text) const;
    // Number of captured messages that contain `part`.
    int CountContaining(const std::string& part) const;
    void Clear();

private:
    static void OnMessage(void* user, int level, const char* message);
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;  // guarded by m_lock
};

}  // namespace kv

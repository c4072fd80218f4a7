/*
 * Registers a static callback with this object as its user pointer while the capture lives, and
 * clears the observer when it goes. The callback appends each message under the mutex, and the
 * query methods copy or scan the entries under the same lock, so messages logged from other
 * threads are counted consistently.
 */
#include "LogCapture.h"

#include "KvLog.h"

namespace kv {

LogCapture::LogCapture() { KvLogSetObserver(&LogCapture::OnMessage, this); }
LogCapture::~LogCapture() { KvLogSetObserver(nullptr, nullptr); }

void LogCapture::OnMessage(void* user, int level, const char* message) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_entries.push_back({level, message});
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy, so the caller can iterate after the lock is released.
    return m_entries;
}

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const auto& e : m_entries) n += (e.text == text);
    return n;
}

int LogCapture::CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const auto& e : m_entries) n += (e.text.find(part) != std::string::npos);
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.clear();
}

}  // namespace kv

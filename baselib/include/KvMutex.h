#pragma once
// CKvMutexX owns a critical section (recursive on the owning thread);
// CKvMutex is a scoped guard over one, or over none.
#include <mutex>

class CKvMutexX {
public:
    CKvMutexX();
    virtual ~CKvMutexX();
    CKvMutexX(const CKvMutexX&) = delete;
    CKvMutexX& operator=(const CKvMutexX&) = delete;

    bool Lock();
    bool Unlock();
    // For std::lock_guard and friends.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex* m_pSection;  // owned
};

class CKvMutex {
public:
    explicit CKvMutex(CKvMutexX* section) : m_pSection(section) {
        if (m_pSection) m_pSection->Lock();
    }
    virtual ~CKvMutex() {
        if (m_pSection) m_pSection->Unlock();
    }
    CKvMutex(const CKvMutex&) = delete;
    CKvMutex& operator=(const CKvMutex&) = delete;

private:
    CKvMutexX* m_pSection;  // not owned
};

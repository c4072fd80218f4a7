#pragma once
// CKvMutexX owns a critical section (recursive on the owning thread);
// CKvMutex is a scoped guard over one, or over none.
//
// The section is held for short stretches on the media paths, so a thread
// that finds it taken spins briefly before it sleeps: most waits end within
// the spin and cost neither side a system call.
#include <atomic>
#include <cstdint>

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
    void LockSlow();

    // 0 free, 1 held, 2 held with sleepers; the futex word.
    std::atomic<uint32_t> m_word{0};
    std::atomic<uintptr_t> m_owner{0};  // the holding thread's id, 0 when free
    uint32_t m_depth = 0;               // entries by the holder; its own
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

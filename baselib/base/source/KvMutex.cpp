#include "KvMutex.h"

#include "KvFutex.h"

namespace {
// A distinct non-zero id per live thread: the address of a thread-local.
uintptr_t SelfId() {
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// About a microsecond or two of spinning before a waiter sleeps.
constexpr int kSpins = 100;
}  // namespace

CKvMutexX::CKvMutexX() = default;

CKvMutexX::~CKvMutexX() {
    // Let a holder on another thread finish before the section goes away.
    Lock();
    Unlock();
}

bool CKvMutexX::Lock() {
    const uintptr_t self = SelfId();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return true;
    }
    uint32_t expected = 0;
    if (!m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        LockSlow();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

void CKvMutexX::LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
        CpuRelax();
        uint32_t expected = 0;
        if (m_word.load(std::memory_order_relaxed) == 0 &&
            m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
    // Mark the section as having sleepers, so that the holder wakes one on
    // its way out; whoever swaps a 0 out of the word holds the section.
    while (m_word.exchange(2, std::memory_order_acquire) != 0) kv::FutexWait(&m_word, 2, -1);
}

bool CKvMutexX::Unlock() {
    if (m_owner.load(std::memory_order_relaxed) != SelfId()) return false;  // not held by this thread
    if (--m_depth > 0) return true;
    m_owner.store(0, std::memory_order_relaxed);
    if (m_word.exchange(0, std::memory_order_release) == 2) kv::FutexWake(&m_word, 1);
    return true;
}

/*
 * Issues the Linux futex system call with process-private operations, ignoring its result because
 * callers re-check their word.
 */
#include "KvFutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace kv {

// The atomic's address is handed to the kernel as a plain 32-bit word, which needs the two to have
// the same size.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is a plain 32-bit word");

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs) {
    timespec limit{};
    timespec* timeout = nullptr;
    if (timeoutMs >= 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        timeout = &limit;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace kv

/*
 * Supplies the system clock behind the process-wide Clock pointer; a clock installed through
 * SetCurrentClock replaces it for every later CurrentClock, Kv_GetTickCount and Kv_Sleep call.
 */
#include "KvClock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace kv {
namespace {

class MonotonicClock final : public Clock {
public:
    uint32_t NowMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Computed in 64 bits and then cut to 32, so the tick wraps about every 49.7 days:
        // 4294967296 ms since boot reads as 0.
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }
    void WallTime(int64_t* seconds, int* milliseconds) override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        if (seconds) *seconds = ts.tv_sec;
        if (milliseconds) *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
    }
    void SleepMs(uint32_t ms) override {
        // When a signal interrupts the sleep, the loop below resumes it with the remaining time,
        // so a signal does not shorten the wait.
        timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        timespec rem{};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
};

std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& SystemClock() {
    static MonotonicClock clock;
    return clock;
}

Clock& CurrentClock() {
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : SystemClock();
}

Clock* SetCurrentClock(Clock* clock) {
    Clock* old = g_current.exchange(clock, std::memory_order_acq_rel);
    // An empty slot answers as the system clock, so handing the returned pointer back to
    // SetCurrentClock restores the earlier state.
    return old ? old : &SystemClock();
}

}  // namespace kv

uint32_t Kv_GetTickCount() { return kv::CurrentClock().NowMs(); }
void Kv_Sleep(uint32_t ms) { kv::CurrentClock().SleepMs(ms); }

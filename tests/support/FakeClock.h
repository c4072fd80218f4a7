#pragma once
// A clock that tests drive by hand. SleepMs advances the simulated time, so a
// component that "waits" in a test returns at once with time moved on.
#include <atomic>
#include <cstdint>

#include "KvClock.h"

namespace kv {

class FakeClock : public Clock {
public:
    explicit FakeClock(uint32_t startMs = 1000, int64_t wallSeconds = 1700000000)
        : m_nowMs(startMs), m_wallBaseSeconds(wallSeconds), m_wallStartMs(startMs) {}

    uint32_t NowMs() override { return m_nowMs.load(std::memory_order_acquire); }
    void WallTime(int64_t* seconds, int* milliseconds) override;
    void SleepMs(uint32_t ms) override { Advance(ms); }

    void Advance(uint32_t ms) { m_nowMs.fetch_add(ms, std::memory_order_acq_rel); }
    void Set(uint32_t ms) { m_nowMs.store(ms, std::memory_order_release); }
    // Moves the wall clock so that it reads the given time now.
    void SetWall(int64_t seconds, int milliseconds = 0);

private:
    std::atomic<uint32_t> m_nowMs;
    std::atomic<int64_t> m_wallBaseSeconds;  // wall seconds at m_wallStartMs
    std::atomic<uint32_t> m_wallStartMs;
};

// Installs a clock as the process-wide clock for the lifetime of the guard.
class ScopedClock {
public:
    explicit ScopedClock(Clock* clock) : m_previous(SetCurrentClock(clock)) {}
    ~ScopedClock() { SetCurrentClock(m_previous == &SystemClock() ? nullptr : m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

}  // namespace kv

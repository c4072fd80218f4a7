#pragma once
// The millisecond clock that everything which waits or measures time reads.
//
// Production code reads the system clock (CLOCK_MONOTONIC, milliseconds since
// boot, wrapping like a 32-bit tick count). Tests install a FakeClock so that
// reordering waits, jitter decisions, request spacing and day changes are
// driven by simulated time instead of sleeps.
#include <cstdint>

namespace kv {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; wraps at 2^32.
    virtual uint32_t NowMs() = 0;
    // Wall-clock time as seconds since 1970 and milliseconds (for log lines and
    // time texts).
    virtual void WallTime(int64_t* seconds, int* milliseconds) = 0;
    // Waits for the given time. A fake clock advances itself instead.
    virtual void SleepMs(uint32_t ms) = 0;
};

// The clock of the running system.
Clock& SystemClock();

// The process-wide clock: the system clock unless a test installed another.
Clock& CurrentClock();
// Installs a clock for the whole process (nullptr restores the system clock).
// Returns the clock that was installed before.
Clock* SetCurrentClock(Clock* clock);

}  // namespace kv

// Millisecond tick of the process-wide clock.
uint32_t Kv_GetTickCount();
// Sleeps through the process-wide clock.
void Kv_Sleep(uint32_t ms);

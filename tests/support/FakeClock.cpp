#include "FakeClock.h"

namespace kv {

void FakeClock::WallTime(int64_t* seconds, int* milliseconds) {
    const uint32_t elapsed = m_nowMs.load() - m_wallStartMs.load();
    const int64_t totalMs = m_wallBaseSeconds.load() * 1000 + elapsed;
    if (seconds) *seconds = totalMs / 1000;
    if (milliseconds) *milliseconds = static_cast<int>(totalMs % 1000);
}

void FakeClock::SetWall(int64_t seconds, int milliseconds) {
    // Keep the sub-second part in the millisecond offset of the base.
    m_wallStartMs.store(m_nowMs.load() - static_cast<uint32_t>(milliseconds));
    m_wallBaseSeconds.store(seconds);
}

}  // namespace kv

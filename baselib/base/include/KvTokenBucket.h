#pragma once
// A token bucket on a millisecond tick: `perSecond` tokens a second, at most
// `perSecond` held, full at the start. Not thread-safe: its owner guards it.
#include <algorithm>
#include <cstdint>

class KvTokenBucket {
public:
    explicit KvTokenBucket(int perSecond) : m_nPerSecond(perSecond), m_nTokens(perSecond) {}

    // Full again; the next Available starts the clock.
    void Reset() {
        m_nTokens = m_nPerSecond;
        m_unRefillMs = 0;
    }
    // Tokens held at `nowMs`, after refilling for the time since the last
    // refill (the remainder of a token is kept for the next call).
    int Available(uint32_t nowMs) {
        if (m_unRefillMs == 0) {
            m_unRefillMs = nowMs == 0 ? 1 : nowMs;
            m_nTokens = m_nPerSecond;
        }
        const uint64_t earned = uint64_t{nowMs - m_unRefillMs} * static_cast<uint64_t>(m_nPerSecond) / 1000;
        if (earned > 0) {
            m_nTokens = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(m_nPerSecond),
                                                            static_cast<uint64_t>(m_nTokens) + earned));
            m_unRefillMs += static_cast<uint32_t>(earned * 1000 / static_cast<uint64_t>(m_nPerSecond));
            if (m_nTokens == m_nPerSecond) m_unRefillMs = nowMs == 0 ? 1 : nowMs;
        }
        return m_nTokens;
    }
    void Take(int count) { m_nTokens -= count; }

private:
    int m_nPerSecond;
    int m_nTokens;
    uint32_t m_unRefillMs = 0;  // 0 = not started
};

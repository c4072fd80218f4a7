#pragma once
// Waiting on a 32-bit word shared by threads of this process (Linux futex):
// a waiter sleeps while the word holds the value it expects, and a waker
// wakes the sleepers after changing the word. Both return at once when
// there is nothing to do; callers re-check their condition after every
// return, since a wait may also end early (a signal, a spurious wake-up).
#include <atomic>
#include <cstdint>

namespace kv {

// Sleeps while *word == expected, for at most timeoutMs (negative: no
// limit). Callers re-check their condition and their own deadline.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int timeoutMs);

// Wakes up to `count` threads sleeping on *word.
void FutexWake(std::atomic<uint32_t>* word, int count);

}  // namespace kv

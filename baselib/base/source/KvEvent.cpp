#include "KvEvent.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "KvFutex.h"

#include "KvLog.h"

void Kv_CopyName(char (&field)[64], const char* name) {
    if (!name) return;
    std::strncpy(field, name, sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}

CKvEvent::CKvEvent() { Kv_CopyName(m_acName, "DefaultName"); }

CKvEvent::~CKvEvent() { Close(); }

void CKvEvent::SetName(const char* name) { Kv_CopyName(m_acName, name); }

bool CKvEvent::IsCreated() const {
    const State* state = m_state.load(std::memory_order_acquire);
    return state && state->open.load(std::memory_order_acquire);
}

int CKvEvent::Create() {
    std::lock_guard<std::mutex> guard(m_handleLock);
    State* state = m_state.load(std::memory_order_relaxed);
    if (!state) {
        try {
            m_owned = std::make_shared<State>();
        } catch (const std::bad_alloc&) {
            KVLOG_ERROR("KvEvent:%s create failed!", m_acName);
            return 0;
        }
        state = m_owned.get();
        m_state.store(state, std::memory_order_release);
    }
    state->signalled.store(0);
    state->open.store(true, std::memory_order_release);
    return 1;
}

// A post sets the word and wakes sleepers only when some thread waits; a
// wait consumes the post. The waiter count and the word are both changed
// with sequentially consistent operations, so that either the poster sees
// the waiter or the waiter sees the post before it sleeps.
int CKvEvent::WaitFor(int timeoutMs) {
    State* state = m_state.load(std::memory_order_acquire);
    if (!state || !state->open.load(std::memory_order_acquire)) return 0;
    if (state->signalled.exchange(0) == 1) return 1;
    if (timeoutMs == 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            left = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        }
        state->waiters.fetch_add(1);
        if (state->signalled.load() == 0 && state->open.load()) kv::FutexWait(&state->signalled, 0, left);
        state->waiters.fetch_sub(1);
        if (!state->open.load(std::memory_order_acquire)) return 0;
        if (state->signalled.exchange(0) == 1) return 1;
    }
    // Timed out: a post that came with the time-out still counts, and the
    // event is left reset either way.
    return state->signalled.exchange(0) == 1 ? 1 : 0;
}

int CKvEvent::Wait() { return WaitFor(-1); }

int CKvEvent::WaitTime(uint32_t timeMs) {
    return WaitFor(timeMs > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(timeMs));
}

void CKvEvent::PostTo(State* state) {
    // Already signalled: the waiter has not consumed the earlier post yet
    // and will see this one with it, so there is nobody new to wake.
    if (state->signalled.exchange(1) == 1) return;
    if (state->waiters.load() > 0) kv::FutexWake(&state->signalled, INT32_MAX);
}

int CKvEvent::Post() {
    State* state = m_state.load(std::memory_order_acquire);
    if (!state || !state->open.load(std::memory_order_acquire)) {
        KVLOG_ERROR("KvEvent:%s post failed point is null!!", m_acName);
        return 0;
    }
    PostTo(state);
    return 1;
}

// The owner's m_owned is written only by the first Create, before the event
// is handed to other threads, so reading it here needs no lock.
CKvEvent::Poster CKvEvent::GetPoster() const {
    Poster p;
    if (m_state.load(std::memory_order_acquire)) p.m_state = m_owned;
    return p;
}

void CKvEvent::Poster::Post() const {
    if (m_state && m_state->open.load(std::memory_order_acquire)) PostTo(m_state.get());
}

void CKvEvent::Reset() {
    State* state = m_state.load(std::memory_order_acquire);
    if (state && state->open.load(std::memory_order_acquire)) state->signalled.store(0);
}

// Waiters of a closed event return 0 at once instead of sleeping on.
void CKvEvent::Close() {
    std::lock_guard<std::mutex> guard(m_handleLock);
    State* state = m_state.load(std::memory_order_relaxed);
    if (!state || !state->open.load()) return;
    state->open.store(false, std::memory_order_release);
    // The word stays off 0 until the next Create, so that a waiter about to
    // sleep returns at once too.
    state->signalled.store(2);
    kv::FutexWake(&state->signalled, INT32_MAX);
}

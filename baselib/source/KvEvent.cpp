/*
 * Implements an auto-reset event. Post sets a flag under the state's mutex and wakes waiters, and
 * each successful Wait or WaitTime clears the flag, so one post releases one waiter. The State is
 * held by shared_ptr and copied out under m_handleLock, so Close or a new Create can drop it while
 * a waiter keeps using its own copy.
 */
#include "KvEvent.h"

#include <chrono>
#include <cstring>

#include "KvLog.h"

void Kv_CopyName(char (&field)[64], const char* name) {
    if (!name) return;
    // Names longer than 63 characters are cut, and a null name leaves the field as it was.
    std::strncpy(field, name, sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}

CKvEvent::CKvEvent() { Kv_CopyName(m_acName, "DefaultName"); }

CKvEvent::~CKvEvent() { Close(); }

void CKvEvent::SetName(const char* name) { Kv_CopyName(m_acName, name); }

std::shared_ptr<CKvEvent::State> CKvEvent::CurrentState() const {
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_state;
}

bool CKvEvent::IsCreated() const { return CurrentState() != nullptr; }

int CKvEvent::Create() {
    std::shared_ptr<State> state(new (std::nothrow) State);
    if (!state) {
        KVLOG_ERROR("KvEvent:%s create failed!", m_acName);
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_state = std::move(state);
    return 1;
}

int CKvEvent::Wait() {
    std::shared_ptr<State> state = CurrentState();
    if (!state) return 0;
    std::unique_lock<std::mutex> lock(state->lock);
    // notify_all wakes every waiter, but the first one to get the lock clears signalled, so the
    // rest see false and sleep again.
    state->cond.wait(lock, [&] { return state->signalled; });
    state->signalled = false;
    return 1;
}

int CKvEvent::WaitTime(uint32_t timeMs) {
    std::shared_ptr<State> state = CurrentState();
    if (!state) return 0;
    std::unique_lock<std::mutex> lock(state->lock);
    const bool got = state->cond.wait_for(lock, std::chrono::milliseconds(timeMs),
                                          [&] { return state->signalled; });
    // On timeout wait_for returns the predicate's value, so got equals signalled here and clearing
    // changes nothing on a miss.
    state->signalled = false;
    return got ? 1 : 0;
}

int CKvEvent::Post() {
    std::shared_ptr<State> state = CurrentState();
    if (!state) {
        KVLOG_ERROR("KvEvent:%s post failed point is null!!", m_acName);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(state->lock);
        // Already signalled: the waiter has not consumed the earlier post yet
        // and will see this one with it, so there is nobody new to wake.
        if (state->signalled) return 1;
        state->signalled = true;
    }
    state->cond.notify_all();
    return 1;
}

void CKvEvent::Reset() {
    std::shared_ptr<State> state = CurrentState();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->lock);
    state->signalled = false;
}

void CKvEvent::Close() {
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_state.reset();
}

#pragma once
// CKvEvent: a named manual-reset event whose waits always leave it reset.
//
// A Post made while nobody waits stays signalled until the next wait, which
// then returns at once; several Posts before a wait count as one. Any thread
// may Post; Create and Close belong to the owner.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CKvEvent {
public:
    CKvEvent();
    virtual ~CKvEvent();
    CKvEvent(const CKvEvent&) = delete;
    CKvEvent& operator=(const CKvEvent&) = delete;

    int Create();                   // 1 / 0
    int Wait();                     // 1 when signalled; waits without limit
    int WaitTime(uint32_t timeMs);  // 1 when signalled within the time, else 0
    int Post();                     // non-zero on success
    void Reset();
    void Close();
    void SetName(const char* name);
    const char* GetName() const { return m_acName; }
    bool IsCreated() const;

private:
    struct State {
        std::mutex lock;
        std::condition_variable cond;
        bool signalled = false;  // guarded by lock
    };
    std::shared_ptr<State> CurrentState() const;

    mutable std::mutex m_handleLock;  // guards m_state (Post may race with Close)
    std::shared_ptr<State> m_state;   // the event "handle"; none when closed
    char m_acName[64];
};

// Copies a name into a 64-byte field: texts of 64 characters or more keep
// their first 63.
void Kv_CopyName(char (&field)[64], const char* name);

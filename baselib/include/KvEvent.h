#pragma once
// CKvEvent: a named manual-reset event whose waits always leave it reset.
//
// A Post made while nobody waits stays signalled until the next wait, which
// then returns at once; several Posts before a wait count as one. Any thread
// may Post; Create and Close belong to the owner.
#include <atomic>
#include <cstdint>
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
    // Made by the first Create and kept until destruction, so that a Post
    // racing with Close never touches freed memory; Close only marks it shut.
    struct State {
        std::atomic<uint32_t> signalled{0};  // the futex word: 1 while posted
        std::atomic<uint32_t> waiters{0};    // threads inside Wait/WaitTime
        std::atomic<bool> open{false};
    };
    int WaitFor(int timeoutMs);  // negative: no limit

    std::mutex m_handleLock;             // serialises Create and Close
    std::atomic<State*> m_state{nullptr};
    char m_acName[64];
};

// Copies a name into a 64-byte field: texts of 64 characters or more keep
// their first 63.
void Kv_CopyName(char (&field)[64], const char* name);

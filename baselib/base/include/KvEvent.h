#pragma once
// CKvEvent: a named manual-reset event whose waits always leave it reset.
//
// A Post made while nobody waits stays signalled until the next wait, which
// then returns at once; several Posts before a wait count as one. Any thread
// may Post; Create and Close belong to the owner.
#include <atomic>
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
    struct State;

public:
    // Posts to the event from a thread that may run on after the CKvEvent is
    // gone: it shares the event's state, so a late post reaches nobody
    // instead of freed memory. Empty when taken from an event never created.
    class Poster {
    public:
        Poster() = default;
        void Post() const;
        bool Posts(const CKvEvent& event) const {
            return m_state && m_state.get() == event.m_state.load(std::memory_order_relaxed);
        }

    private:
        friend class CKvEvent;
        std::shared_ptr<State> m_state;
    };
    Poster GetPoster() const;

private:
    // Made by the first Create and kept until the last owner lets go (the
    // event or a Poster), so that a Post racing with Close never touches
    // freed memory; Close only marks it shut.
    // On a cache line of its own, apart from the shared owners' count.
    struct alignas(64) State {
        std::atomic<uint32_t> signalled{0};  // the futex word: 1 while posted
        std::atomic<uint32_t> waiters{0};    // threads inside Wait/WaitTime
        std::atomic<bool> open{false};
    };
    int WaitFor(int timeoutMs);  // negative: no limit
    static void PostTo(State* state);

    std::mutex m_handleLock;             // serialises Create and Close
    std::shared_ptr<State> m_owned;      // set once, by the first Create
    std::atomic<State*> m_state{nullptr};  // m_owned, for lock-free readers
    char m_acName[64];
};

// Copies a name into a 64-byte field: texts of 64 characters or more keep
// their first 63.
void Kv_CopyName(char (&field)[64], const char* name);

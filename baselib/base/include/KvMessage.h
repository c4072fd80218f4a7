#pragma once
// Message threads: a worker thread fed by posted byte strings.
//
// Any thread posts a copy of a message and returns at once; one worker hands
// the messages, in order, to Process. The ring holds 4096 messages; when it
// is full the oldest is dropped. Copies come from a small per-thread cache of
// recycled blocks, so a steady stream of messages allocates nothing.
#include <atomic>
#include <cstdint>

#include "KvEvent.h"
#include "KvMutex.h"
#include "KvRanks.h"
#include "KvThread.h"

constexpr int KV_MESSAGE_QUEUE_LEN = 4096;

class CKvMessage2 {
public:
    CKvMessage2();
    virtual ~CKvMessage2();
    CKvMessage2(const CKvMessage2&) = delete;
    CKvMessage2& operator=(const CKvMessage2&) = delete;

    int Create();
    int PostData(int length, const unsigned char* data);
    void Close();

protected:
    virtual int Process(int length, unsigned char* data) = 0;

private:
    struct Message;
    static int ThreadBody(void* self);
    static void StopNotify(void* self);
    int DispatchLoop();
    int TakeMessages(Message** done, int doneCount, Message** out, int room);
    void WakeOrHold();
    Message* NewMessage(int length);
    void RecycleMessage(Message* msg);
    void FreeRingLocked();

    CKvThread m_thread;
    CKvEvent m_event;
    CKvMutexX m_lock;
    std::atomic<int> m_nClosed{1};   // written under m_lock; read by the worker
    CKvRanks* m_pRanks = nullptr;    // guarded by m_lock
    int m_nQueueLen = 0;             // guarded by m_lock
    Message* m_pSpare = nullptr;     // recycled copies; guarded by m_lock
    int m_nSpare = 0;                // guarded by m_lock
};

// While one is open on a thread, the messages that thread posts wake their
// workers once, when the outermost batch closes, instead of once each. A
// receive thread opens one around each batch of datagrams it reads, so that a
// burst costs one wake-up of the worker, not one per datagram. A message
// thread taken down while a batch holds its wake-up is not touched by it.
class KvMessageWakeBatch {
public:
    KvMessageWakeBatch();
    ~KvMessageWakeBatch();
    KvMessageWakeBatch(const KvMessageWakeBatch&) = delete;
    KvMessageWakeBatch& operator=(const KvMessageWakeBatch&) = delete;
};

typedef int (*KvMessageCallback3)(int length, unsigned char* data, void* user);
typedef int (*KvMessageCallback4)(int length, unsigned char* data, void* user, void* user2);

class CKvThreadProcessData2 : public CKvMessage2 {
public:
    CKvThreadProcessData2(KvMessageCallback3 callback, void* user);
    CKvThreadProcessData2(KvMessageCallback4 callback, void* user, void* user2);
    ~CKvThreadProcessData2() override;

protected:
    int Process(int length, unsigned char* data) override;

private:
    KvMessageCallback3 m_pCallback3 = nullptr;
    KvMessageCallback4 m_pCallback4 = nullptr;
    void* m_pUser = nullptr;
    void* m_pUser2 = nullptr;
};

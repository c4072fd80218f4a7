#include "KvMessage.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "KvLog.h"

namespace {
// Recycled copies kept per message thread, up to as many as the ring holds,
// so that a key frame's burst of units is served from blocks the thread
// already owns. Blocks are sized in powers of two from 2 KiB so that a
// recycled block fits most later messages.
constexpr int kMaxSpare = KV_MESSAGE_QUEUE_LEN;
constexpr size_t kMinBlock = 2048;
}  // namespace

struct CKvMessage2::Message {
    Message* next;
    size_t room;
    int length;
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

CKvMessage2::CKvMessage2() {
    m_thread.SetName("CKvThreadProcessData2");
    if (!m_event.Create()) KVLOG_ERROR("CKvMessage::CreateKvEvent failed!");
}

CKvMessage2::~CKvMessage2() {
    m_nClosed.store(1);
    {
        CKvMutex guard(&m_lock);
        FreeRingLocked();
        while (m_pSpare) {
            Message* next = m_pSpare->next;
            std::free(m_pSpare);
            m_pSpare = next;
        }
    }
    m_event.Close();
}

int CKvMessage2::Create() {
    if (m_thread.IsAlive()) {
        KVLOG_ERROR("CKvMessage::Create failed! nMsgQueueLen:%d", KV_MESSAGE_QUEUE_LEN);
        return 0;
    }
    {
        CKvMutex guard(&m_lock);
        m_nClosed.store(0);
        FreeRingLocked();
        m_pRanks = new CKvRanks(KV_MESSAGE_QUEUE_LEN);
        m_nQueueLen = KV_MESSAGE_QUEUE_LEN;
    }
    m_event.Reset();
    m_thread.SetName("CKvThreadProcessData2");
    if (!m_thread.Create(&CKvMessage2::ThreadBody, &CKvMessage2::StopNotify, this)) {
        KVLOG_ERROR("CKvMessage::CreateThread failed!");
        CKvMutex guard(&m_lock);
        m_nClosed.store(1);
        FreeRingLocked();
        return 0;
    }
    return 1;
}

CKvMessage2::Message* CKvMessage2::NewMessage(int length) {
    const size_t need = static_cast<size_t>(length);
    if (m_pSpare && m_pSpare->room >= need) {
        Message* msg = m_pSpare;
        m_pSpare = msg->next;
        --m_nSpare;
        return msg;
    }
    size_t room = kMinBlock;
    while (room < need) room *= 2;
    auto* msg = static_cast<Message*>(std::malloc(sizeof(Message) + room));
    if (msg) msg->room = room;
    return msg;
}

void CKvMessage2::RecycleMessage(Message* msg) {
    if (m_nSpare >= kMaxSpare) {
        std::free(msg);
        return;
    }
    msg->next = m_pSpare;
    m_pSpare = msg;
    ++m_nSpare;
}

void CKvMessage2::FreeRingLocked() {
    if (!m_pRanks) return;
    void* item = nullptr;
    while (m_pRanks->Pop(&item)) std::free(item);
    delete m_pRanks;
    m_pRanks = nullptr;
}

namespace {
// Wakes held back on this thread while a KvMessageWakeBatch is open. They are
// kept as posters of the workers' events, which stay valid even if a message
// thread is taken down before the batch closes.
struct HeldWakes {
    int depth = 0;
    int count = 0;
    CKvEvent::Poster posters[8];
};
thread_local HeldWakes t_held;
}  // namespace

KvMessageWakeBatch::KvMessageWakeBatch() { ++t_held.depth; }

KvMessageWakeBatch::~KvMessageWakeBatch() {
    if (--t_held.depth > 0) return;
    const int n = t_held.count;
    t_held.count = 0;
    for (int i = 0; i < n; ++i) {
        t_held.posters[i].Post();
        t_held.posters[i] = CKvEvent::Poster();
    }
}

// Inside a wake batch the worker is woken once, when the batch closes; a
// batch that already holds eight other threads wakes this one at once.
void CKvMessage2::WakeOrHold() {
    HeldWakes& held = t_held;
    if (held.depth > 0) {
        for (int i = 0; i < held.count; ++i)
            if (held.posters[i].Posts(m_event)) return;
        if (held.count < static_cast<int>(std::size(held.posters))) {
            held.posters[held.count++] = m_event.GetPoster();
            return;
        }
    }
    m_event.Post();
}

int CKvMessage2::PostData(int length, const unsigned char* data) {
    if (length < 0 || (length > 0 && !data)) return 0;
    int result = 0;
    {
        CKvMutex guard(&m_lock);
        if (m_nClosed.load() || !m_pRanks) return 0;
        Message* msg = NewMessage(length);
        if (!msg) {
            KVLOG_ERROR("malloc is failed with len:%d!!!", length);
            return 0;
        }
        msg->length = length;
        msg->next = nullptr;
        if (length > 0) std::memcpy(msg->Data(), data, static_cast<size_t>(length));
        if (!m_thread.IsAlive()) {
            RecycleMessage(msg);
            return 0;
        }
        result = m_pRanks->Push(msg);
        if (!result) {
            KVLOG_ERROR("Queue(size:%d) is full, just drop the front packs", m_nQueueLen);
            void* oldest = nullptr;
            while (m_pRanks->Pop(&oldest)) {
                if (oldest) {
                    RecycleMessage(static_cast<Message*>(oldest));
                    break;
                }
            }
            result = m_pRanks->Push(msg);
            if (!result) {
                KVLOG_ERROR("Drop the front, but the newer still fail to addin!");
                RecycleMessage(msg);
            }
        }
    }
    WakeOrHold();
    return result;
}

// Gives back the messages handled since the last call and takes up to
// `room` queued ones, in one pass under the lock.
int CKvMessage2::TakeMessages(Message** done, int doneCount, Message** out, int room) {
    CKvMutex guard(&m_lock);
    for (int i = 0; i < doneCount; ++i) RecycleMessage(done[i]);
    if (m_nClosed.load() || !m_pRanks) return 0;
    int n = 0;
    void* item = nullptr;
    while (n < room && m_pRanks->Pop(&item)) out[n++] = static_cast<Message*>(item);
    return n;
}

int CKvMessage2::DispatchLoop() {
    constexpr int kBatch = 32;
    Message* batch[kBatch];
    int handled = 0;  // messages of `batch` processed, given back by the next take
    m_event.Wait();
    for (;;) {
        const int n = TakeMessages(batch, handled, batch, kBatch);
        handled = 0;
        if (n == 0) {
            if (m_nClosed.load()) break;
            m_event.Wait();
            if (m_nClosed.load()) break;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (m_nClosed.load()) {
                CKvMutex guard(&m_lock);
                for (int j = 0; j < n; ++j) RecycleMessage(batch[j]);
                return 0;
            }
            Process(batch[i]->length, batch[i]->Data());
            ++handled;
        }
    }
    return 0;
}

int CKvMessage2::ThreadBody(void* self) { return static_cast<CKvMessage2*>(self)->DispatchLoop(); }

void CKvMessage2::StopNotify(void* self) {
    auto* me = static_cast<CKvMessage2*>(self);
    me->m_nClosed.store(1);
    me->m_event.Post();
}

void CKvMessage2::Close() {
    {
        CKvMutex guard(&m_lock);
        m_nClosed.store(1);
    }
    m_thread.Close();
    CKvMutex guard(&m_lock);
    FreeRingLocked();
}

CKvThreadProcessData2::CKvThreadProcessData2(KvMessageCallback3 callback, void* user)
    : m_pCallback3(callback), m_pUser(user) {
    if (!Create()) {
        KVLOG_ERROR("CKvThreadProcessData2 create CKvMessage fail..");
        m_pCallback3 = nullptr;
        m_pUser = nullptr;
    }
}

CKvThreadProcessData2::CKvThreadProcessData2(KvMessageCallback4 callback, void* user, void* user2)
    : m_pCallback4(callback), m_pUser(user), m_pUser2(user2) {
    if (!Create()) {
        KVLOG_ERROR("CKvThreadProcessData2 create CKvMessage fail..");
        m_pCallback4 = nullptr;
        m_pUser = nullptr;
    }
}

CKvThreadProcessData2::~CKvThreadProcessData2() { Close(); }

int CKvThreadProcessData2::Process(int length, unsigned char* data) {
    if (m_pCallback3) return m_pCallback3(length, data, m_pUser);
    if (m_pCallback4) return m_pCallback4(length, data, m_pUser, m_pUser2);
    return 0;
}

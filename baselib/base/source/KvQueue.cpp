#include "KvQueue.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "KvLog.h"
#include "KvMutex.h"

// The items live in a ring that starts with room for the pack number given at
// creation and doubles when a push finds it full, so a queue that stays
// within its usual depth never allocates after creation.
struct KvQueueRecord {
    unsigned char** items = nullptr;  // guarded by lock
    size_t capacity = 0;              // guarded by lock
    size_t head = 0;                  // index of the oldest item; guarded by lock
    size_t count = 0;                 // guarded by lock
    int packNumber = 0;               // recorded, not enforced
    CKvMutexX lock;

    ~KvQueueRecord() { std::free(items); }

    bool Grow() {
        const size_t newCapacity = capacity ? capacity * 2 : 16;
        auto* grown = static_cast<unsigned char**>(std::malloc(newCapacity * sizeof(unsigned char*)));
        if (!grown) return false;
        for (size_t i = 0; i < count; ++i) grown[i] = items[(head + i) % capacity];
        std::free(items);
        items = grown;
        capacity = newCapacity;
        head = 0;
        return true;
    }
};

QueId CreateQueue(int packNumber) {
    auto* q = new (std::nothrow) KvQueueRecord;
    const size_t initial = packNumber > 16 ? static_cast<size_t>(packNumber) : 16;
    if (q) q->items = static_cast<unsigned char**>(std::malloc(initial * sizeof(unsigned char*)));
    if (!q || !q->items) {
        KVLOG_ERROR("Create Mutex Error at Queue.cpp CreateQueue!");
        delete q;
        return nullptr;
    }
    q->capacity = initial;
    q->packNumber = packNumber;
    return q;
}

int DeleteQueue(QueId queue) {
    if (!queue) return -1;
    delete queue;
    return 0;
}

namespace {
void Insert(QueId queue, unsigned char* pack, bool atFront) {
    if (!queue) return;
    std::lock_guard<CKvMutexX> guard(queue->lock);
    if (queue->count == queue->capacity && !queue->Grow()) {
        KVLOG_ERROR("PushQueue failed!");
        return;
    }
    if (atFront) {
        queue->head = (queue->head + queue->capacity - 1) % queue->capacity;
        queue->items[queue->head] = pack;
    } else {
        queue->items[(queue->head + queue->count) % queue->capacity] = pack;
    }
    ++queue->count;
}
}  // namespace

void PushQueue(QueId queue, unsigned char* pack) { Insert(queue, pack, /*atFront=*/false); }

void PushQueueFront(QueId queue, unsigned char* pack) { Insert(queue, pack, /*atFront=*/true); }

unsigned char* PopQueue(QueId queue) {
    if (!queue) return nullptr;
    std::lock_guard<CKvMutexX> guard(queue->lock);
    if (queue->count == 0) return nullptr;
    unsigned char* pack = queue->items[queue->head];
    queue->head = (queue->head + 1) % queue->capacity;
    --queue->count;
    return pack;
}

unsigned char* FrontQueue(QueId queue) {
    if (!queue) return nullptr;
    std::lock_guard<CKvMutexX> guard(queue->lock);
    return queue->count == 0 ? nullptr : queue->items[queue->head];
}

bool IsQueueEmpty(QueId queue) {
    if (!queue) return true;
    std::lock_guard<CKvMutexX> guard(queue->lock);
    return queue->count == 0;
}

int CurrentSize(QueId queue) {
    if (!queue) return 0;
    std::lock_guard<CKvMutexX> guard(queue->lock);
    return static_cast<int>(queue->count);
}

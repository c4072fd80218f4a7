/*
 * A mutex-guarded FIFO of raw pointers behind an opaque QueId handle. The queue stores the
 * pointers only and never frees what they point to, not even in DeleteQueue.
 */
#include "KvQueue.h"

#include <deque>
#include <mutex>
#include <new>

#include "KvLog.h"

struct KvQueueRecord {
    std::deque<unsigned char*> items;  // guarded by lock; front = oldest
    int packNumber = 0;                // recorded, not enforced
    std::mutex lock;
};

QueId CreateQueue(int packNumber) {
    auto* q = new (std::nothrow) KvQueueRecord;
    if (!q) {
        KVLOG_ERROR("Create Mutex Error at Queue.cpp CreateQueue!");
        return nullptr;
    }
    q->packNumber = packNumber;
    return q;
}

int DeleteQueue(QueId queue) {
    if (!queue) return -1;
    delete queue;
    return 0;
}

void PushQueue(QueId queue, unsigned char* pack) {
    if (!queue) return;
    std::lock_guard<std::mutex> guard(queue->lock);
    // If the deque cannot grow, the error is logged and pack is not stored, so it stays with the
    // caller.
    try {
        queue->items.push_back(pack);
    } catch (const std::exception&) {
        KVLOG_ERROR("PushQueue failed!");
    }
}

unsigned char* PopQueue(QueId queue) {
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> guard(queue->lock);
    // nullptr means an empty queue or a null handle, and cannot be told apart from a pushed
    // nullptr.
    if (queue->items.empty()) return nullptr;
    unsigned char* pack = queue->items.front();
    queue->items.pop_front();
    return pack;
}

unsigned char* FrontQueue(QueId queue) {
    if (!queue) return nullptr;
    std::lock_guard<std::mutex> guard(queue->lock);
    // Returns the oldest pack without removing it; another thread may pop it as soon as the lock
    // is released.
    return queue->items.empty() ? nullptr : queue->items.front();
}

bool IsQueueEmpty(QueId queue) {
    if (!queue) return true;
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->items.empty();
}

int CurrentSize(QueId queue) {
    if (!queue) return 0;
    std::lock_guard<std::mutex> guard(queue->lock);
    return static_cast<int>(queue->items.size());
}

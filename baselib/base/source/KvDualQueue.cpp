/*
 * Keeps a fixed pool of packCount equal buffers that cycle between two queues. Producers take an
 * empty pack from the free queue, fill it and push it to the full queue. Consumers pop full packs
 * and give them back with PutFreePack. All packs come from one 8-aligned block owned by the
 * KvDualQueue. DestroyDualQueue frees that block, so no pack may be used after it.
 */
#include "KvDualQueue.h"

#include <cstdlib>
#include <new>

#include "KvLog.h"

KvDualQueue* CreateDualQueue(int packCount, int packSize) {
    if (packCount <= 0 || packSize < 0) return nullptr;
    auto* dq = new (std::nothrow) KvDualQueue;
    // Rounds packSize up to the next multiple of 8, always adding room when it is already one: 13
    // gives 16, 16 gives 24 and 0 gives 8. The total is then a multiple of 8, as aligned_alloc
    // requires.
    const size_t stride = (static_cast<size_t>(packSize) / 8 + 1) * 8;
    unsigned char* memory =
        dq ? static_cast<unsigned char*>(std::aligned_alloc(8, stride * static_cast<size_t>(packCount)))
           : nullptr;
    if (!dq || !memory) {
        KVLOG_ERROR("Memory allocation failed!");
        delete dq;
        return nullptr;
    }
    dq->memory = memory;
    dq->packCount = packCount;
    dq->packStride = static_cast<int>(stride);
    dq->freeQueue = CreateQueue(packCount);
    if (!dq->freeQueue) {
        KVLOG_ERROR("Create free queue failed!");
        // DestroyDualQueue releases the block and the struct and sets dq to null.
        DestroyDualQueue(dq);
        return nullptr;
    }
    dq->fullQueue = CreateQueue(packCount);
    if (!dq->fullQueue) {
        KVLOG_ERROR("Create full queue failed!");
        DestroyDualQueue(dq);
        return nullptr;
    }
    // Every pack starts out free, at offsets 0, stride, 2*stride and so on.
    for (int i = 0; i < packCount; ++i) PushQueue(dq->freeQueue, memory + stride * static_cast<size_t>(i));
    return dq;
}

// Takes the pointer by reference so that the caller's copy is set to null. Returns -1 when it is
// already null.
int DestroyDualQueue(KvDualQueue*& dualQueue) {
    if (!dualQueue) return -1;
    DeleteQueue(dualQueue->freeQueue);
    DeleteQueue(dualQueue->fullQueue);
    std::free(dualQueue->memory);
    delete dualQueue;
    dualQueue = nullptr;
    return 0;
}

unsigned char* GetFreePack(KvDualQueue* dq) { return dq ? PopQueue(dq->freeQueue) : nullptr; }

int PutFullPack(unsigned char* pack, KvDualQueue* dq) {
    if (!pack || !dq) return -1;
    PushQueue(dq->fullQueue, pack);
    return 0;
}

unsigned char* GetFullPack(KvDualQueue* dq) { return dq ? PopQueue(dq->fullQueue) : nullptr; }

int PutFreePack(unsigned char* pack, KvDualQueue* dq) {
    if (!pack || !dq) return -1;
    // The pack given back last is taken first: a queue that runs shallow
    // keeps reusing the few packs still in the processor's cache.
    PushQueueFront(dq->freeQueue, pack);
    return 0;
}

// A null dual queue reads as having size 0, a null front and being empty.
int DualQueueFullSize(KvDualQueue* dq) { return dq ? CurrentSize(dq->fullQueue) : 0; }
unsigned char* DualQueueFullFront(KvDualQueue* dq) { return dq ? FrontQueue(dq->fullQueue) : nullptr; }
bool DualQueueFullEmpty(KvDualQueue* dq) { return dq ? IsQueueEmpty(dq->fullQueue) : true; }

#pragma once
// Dual queue: a free queue and a full queue over one preallocated block of
// equal packs, for producer-consumer hand-over without allocation. Each pack
// takes the smallest multiple of 8 bytes greater than the requested size.
#include "KvQueue.h"

struct KvDualQueue {
    QueId freeQueue = nullptr;
    QueId fullQueue = nullptr;
    int packCount = 0;
    int packStride = 0;
    unsigned char* memory = nullptr;  // one block holding all packs
};

KvDualQueue* CreateDualQueue(int packCount, int packSize);
int DestroyDualQueue(KvDualQueue*& dualQueue);
unsigned char* GetFreePack(KvDualQueue* dualQueue);
int PutFullPack(unsigned char* pack, KvDualQueue* dualQueue);
unsigned char* GetFullPack(KvDualQueue* dualQueue);
int PutFreePack(unsigned char* pack, KvDualQueue* dualQueue);
// Tests of the full queue.
int DualQueueFullSize(KvDualQueue* dualQueue);
unsigned char* DualQueueFullFront(KvDualQueue* dualQueue);
bool DualQueueFullEmpty(KvDualQueue* dualQueue);

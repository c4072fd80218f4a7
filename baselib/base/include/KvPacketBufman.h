#pragma once
// Reference-counted packet buffers and the fixed pool they come from.
//
// Layout of a buffer's data area:
//
//   data: | header room (80 bytes) ........ | payload (capacity bytes) | 3 spare |
//                          ^ RTP header     ^ Payload()
//                          | headerLen bytes right in front of the payload
//
// A buffer leaves the pool with reference count 1 and lengths 0. A holder
// that keeps it beyond the call that gave it either takes over that reference
// or takes one of its own with AddRef, and releases it when done; the last
// release puts it at the tail of the free list, so buffers are reused in the
// order in which they came back. Nothing is allocated after PacketBufMan_Init.
#include <cstdint>
#include <mutex>

#include "KvMutex.h"

constexpr uint32_t KV_PACKET_HEADER_ROOM = 80;
constexpr uint32_t KV_PACKET_CAPACITY = 2048;
constexpr uint32_t KV_PACKET_SPARE = 3;

struct PacketBufMan;
struct PacketBuffer;

typedef PacketBuffer* (*PacketBufManGetFunc)(PacketBufMan* pool);
typedef void (*PacketBufManReleaseFunc)(PacketBufMan* pool, PacketBuffer* buffer);
typedef void (*PacketBufManStatusFunc)(PacketBufMan* pool, uint32_t* freeCount, uint32_t* peakUse);

struct PacketBuffer {
    uint32_t capacity;    // payload room
    PacketBufMan* owner;  // none for a buffer made on its own
    PacketBuffer* next;   // free-list link
    void (*addRef)(PacketBuffer* self);
    void (*release)(PacketBuffer* self);
    uint32_t refCount;    // 0 while in the free list; guarded by the owner's lock
    uint32_t payloadLen;
    uint32_t headerLen;   // bytes of RTP header in front of the payload
    uint16_t payloadLen16;
    uint16_t seq;
    uint32_t timestamp;
    uint8_t payloadType;  // with 100 taken off when it is 101 or more
    uint8_t marker;
    uint8_t fecGroup;     // FEC group number, 0 when none
    uint8_t fecGroupSize; // k of the group, or m for a parity packet
    uint8_t fecPos;       // position in the group, or parity index
    uint8_t* data;        // header room + capacity + 3 bytes, right behind this record

    uint8_t* Payload() { return data + KV_PACKET_HEADER_ROOM; }
    const uint8_t* Payload() const { return data + KV_PACKET_HEADER_ROOM; }
    uint8_t* Header() { return data + KV_PACKET_HEADER_ROOM - headerLen; }
    void AddRef() { addRef(this); }
    void Release() { release(this); }
};

struct PacketBufMan {
    PacketBufManGetFunc get;
    PacketBufManReleaseFunc release;
    PacketBufManStatusFunc status;
    uint32_t bufferCount;
    uint32_t bufferCapacity;
    PacketBuffer* head;     // next buffer to hand out
    PacketBuffer* tail;     // last buffer given back
    uint32_t freeCount;
    uint32_t peakUse;
    CKvMutexX* lock;        // guards the free list, the counters and every reference count
    char name[64];
    uint32_t exhaustionCount;  // failed gets since the last successful one
};

PacketBufMan* PacketBufMan_CreateNew(uint32_t bufferCount, const char* name = "CKvRTPBase");
int PacketBufMan_Init(PacketBufMan* pool, uint32_t bufferCount, const char* name = "CKvRTPBase");
void PacketBufMan_Destroy(PacketBufMan* pool);

// Convenience wrappers over the pool's operations.
inline PacketBuffer* PacketBufMan_Get(PacketBufMan* pool) { return pool->get(pool); }
inline void PacketBufMan_Status(PacketBufMan* pool, uint32_t* freeCount, uint32_t* peakUse) {
    pool->status(pool, freeCount, peakUse);
}

// A zero-filled buffer with its own capacity, outside any pool (scratch and
// copy buffers). Its release frees it when the count reaches 0.
PacketBuffer* PacketBuffer_CreateStandalone(uint32_t capacity);

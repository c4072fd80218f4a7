/*
 * Keeps a fixed number of reference-counted packet buffers on a first-in, first-out free list
 * guarded by the pool's CKvMutexX, and also makes standalone buffers that are freed when their
 * count reaches zero. Init fills the free list and installs the get, release and status function
 * pointers that callers go through. Each buffer carries its own addRef and release pointers, so a
 * holder can release it without knowing whether it came from a pool.
 */
#include "KvPacketBufman.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "KvLog.h"

namespace {

PacketBuffer* AllocateBuffer(uint32_t capacity) {
    // One zeroed block holds the PacketBuffer header, then the header room, the capacity and the
    // spare bytes; data points just past the header.
    const size_t size = sizeof(PacketBuffer) + KV_PACKET_HEADER_ROOM + capacity + KV_PACKET_SPARE;
    auto* buf = static_cast<PacketBuffer*>(std::calloc(1, size));
    if (!buf) return nullptr;
    buf->capacity = capacity;
    buf->data = reinterpret_cast<uint8_t*>(buf + 1);
    return buf;
}

void PoolBufferAddRef(PacketBuffer* buf) {
    std::lock_guard<CKvMutexX> guard(*buf->owner->lock);
    // A buffer at zero is on the free list, so it can only gain holders through get.
    if (buf->refCount > 0) ++buf->refCount;
}

void PoolBufferRelease(PacketBuffer* buf) { buf->owner->release(buf->owner, buf); }

PacketBuffer* PoolGet(PacketBufMan* pool) {
    std::lock_guard<CKvMutexX> guard(*pool->lock);
    PacketBuffer* buf = pool->head;
    if (!buf) {
        // Logs on the first failure of a run and then every 300th: counts 0, 300 and 600 log, and
        // a successful get starts the count again at 0.
        if (pool->exhaustionCount % 300 == 0)
            KVLOG_ERROR("Packetbuffer with size %d is exhausted for:%s", static_cast<int>(pool->bufferCount),
                        pool->name);
        ++pool->exhaustionCount;
        return nullptr;
    }
    pool->head = buf->next;
    if (pool->head) {
        // The free list hands buffers out in the order they came back, so the
        // next one was last touched long ago: start fetching its header and
        // the start of its data now, for the next get.
        const auto* next = reinterpret_cast<const char*>(pool->head);
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + 64, 1);
        __builtin_prefetch(pool->head->data + KV_PACKET_HEADER_ROOM - 64, 1);
        __builtin_prefetch(pool->head->data + KV_PACKET_HEADER_ROOM, 1);
    } else {
        pool->tail = nullptr;
    }
    buf->next = nullptr;
    ++buf->refCount;
    buf->payloadLen = 0;
    buf->headerLen = 0;
    --pool->freeCount;
    // For example, 64 buffers with 60 free after this get gives 4 in use.
    const uint32_t inUse = pool->bufferCount - pool->freeCount;
    if (inUse > pool->peakUse) pool->peakUse = inUse;
    pool->exhaustionCount = 0;
    return buf;
}

void PoolRelease(PacketBufMan* pool, PacketBuffer* buf) {
    if (!pool || !buf) return;
    std::lock_guard<CKvMutexX> guard(*pool->lock);
    // A count already at zero means the buffer is already free, so a second release does not link
    // it onto the list twice.
    if (buf->refCount == 0) return;
    if (--buf->refCount > 0) return;
    buf->next = nullptr;
    // Appending at the tail keeps the list first-in, first-out, so buffers are handed out in the
    // order they came back.
    if (pool->tail)
        pool->tail->next = buf;
    else
        pool->head = buf;
    pool->tail = buf;
    ++pool->freeCount;
}

void PoolStatus(PacketBufMan* pool, uint32_t* freeCount, uint32_t* peakUse) {
    std::lock_guard<CKvMutexX> guard(*pool->lock);
    if (freeCount) *freeCount = pool->freeCount;
    if (peakUse) *peakUse = pool->peakUse;
}

void StandaloneAddRef(PacketBuffer* buf) {
    if (buf->refCount > 0) ++buf->refCount;
}

void StandaloneRelease(PacketBuffer* buf) {
    if (buf->refCount == 0) return;
    if (--buf->refCount == 0) std::free(buf);
}

}  // namespace

int PacketBufMan_Init(PacketBufMan* pool, uint32_t bufferCount, const char* name) {
    if (!pool) {
        KVLOG_ERROR("PacketBufMan_Init failed for%s!", name ? name : "");
        return -1;
    }
    std::strncpy(pool->name, name ? name : "", sizeof(pool->name) - 1);
    pool->name[sizeof(pool->name) - 1] = '\0';
    pool->bufferCapacity = KV_PACKET_CAPACITY;
    pool->get = PoolGet;
    pool->release = PoolRelease;
    pool->status = PoolStatus;
    // A pool from CreateNew is zeroed and gets a new lock here; a lock that is already set is
    // reused.
    if (!pool->lock) {
        pool->lock = new (std::nothrow) CKvMutexX;
        if (!pool->lock) return -1;
    }
    for (uint32_t i = 0; i < bufferCount; ++i) {
        PacketBuffer* buf = AllocateBuffer(pool->bufferCapacity);
        if (!buf) {
            if (i == 0)
                KVLOG_ERROR("calloc the first packetbuffer return null when PacketBufMan_Init:%s!", pool->name);
            else
                KVLOG_ERROR("calloc the %d packetbuffer return null when PacketBufMan_Init:%s!",
                            static_cast<int>(i + 1), pool->name);
            return -1;
        }
        buf->owner = pool;
        buf->addRef = PoolBufferAddRef;
        buf->release = PoolBufferRelease;
        if (pool->tail)
            pool->tail->next = buf;
        else
            pool->head = buf;
        pool->tail = buf;
        ++pool->bufferCount;
        ++pool->freeCount;
    }
    // These assignments assume the loop started from zero and reset the statistics.
    pool->bufferCount = bufferCount;
    pool->freeCount = bufferCount;
    pool->peakUse = 0;
    pool->exhaustionCount = 0;
    return 0;
}

PacketBufMan* PacketBufMan_CreateNew(uint32_t bufferCount, const char* name) {
    auto* pool = static_cast<PacketBufMan*>(std::calloc(1, sizeof(PacketBufMan)));
    if (!pool) {
        KVLOG_ERROR("calloc return null when PacketBufMan_CreateNew!");
        return nullptr;
    }
    if (PacketBufMan_Init(pool, bufferCount, name) != 0) {
        PacketBufMan_Destroy(pool);
        return nullptr;
    }
    return pool;
}

void PacketBufMan_Destroy(PacketBufMan* pool) {
    if (!pool) return;
    // Frees the buffers linked on the free list, then the lock and the pool.
    PacketBuffer* buf = pool->head;
    while (buf) {
        PacketBuffer* next = buf->next;
        std::free(buf);
        buf = next;
    }
    delete pool->lock;
    std::free(pool);
}

PacketBuffer* PacketBuffer_CreateStandalone(uint32_t capacity) {
    PacketBuffer* buf = AllocateBuffer(capacity);
    if (!buf) return nullptr;
    // owner stays null from calloc; the caller holds the one reference, and the last release frees
    // the block.
    buf->refCount = 1;
    buf->addRef = StandaloneAddRef;
    buf->release = StandaloneRelease;
    return buf;
}

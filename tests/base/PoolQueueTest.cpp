/*
 * Checks four containers. The QueId queue is a growable ring of opaque pointers with FIFO pops and
 * front pushes. KvDualQueue hands out fixed packs from a free list and passes filled packs through
 * a FIFO full list. CKvRanks is a fixed ring that refuses pushes when full. PacketBufMan pools
 * reference-counted PacketBuffers with a high-water mark and a thinned exhaustion log, and a
 * standalone PacketBuffer keeps fixed headroom before its payload.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "KvDualQueue.h"
#include "KvPacketBufman.h"
#include "KvQueue.h"
#include "KvRanks.h"
#include "LogCapture.h"

namespace {

// Turns a small number into a distinct pointer value, which the queues only store and compare.
unsigned char* Tag(uintptr_t v) { return reinterpret_cast<unsigned char*>(v); }

// Created with room for 2, the queue still takes 5 items and returns them in push order. An empty
// queue answers nullptr and size 0, and deleting a null queue returns -1.
TEST(QueueTest, FifoOrderAndEmptyAnswers) {
    QueId q = CreateQueue(2);
    ASSERT_NE(nullptr, q);
    EXPECT_TRUE(IsQueueEmpty(q));
    EXPECT_EQ(nullptr, PopQueue(q));
    EXPECT_EQ(nullptr, FrontQueue(q));
    EXPECT_EQ(0, CurrentSize(q));
    for (uintptr_t i = 1; i <= 5; ++i) PushQueue(q, Tag(i));  // beyond the pack number
    EXPECT_EQ(5, CurrentSize(q));
    EXPECT_EQ(Tag(1), FrontQueue(q));
    for (uintptr_t i = 1; i <= 5; ++i) EXPECT_EQ(Tag(i), PopQueue(q));
    EXPECT_TRUE(IsQueueEmpty(q));
    EXPECT_EQ(0, DeleteQueue(q));
    EXPECT_EQ(-1, DeleteQueue(nullptr));
}

// After 10 pushes and 7 pops, the 3 oldest items sit away from the ring's start. The loop then
// pushes 300 and pops 100 (every third i), so 203 remain: next ends at 311 and expected at 108.
TEST(QueueTest, KeepsOrderWhenGrowingAcrossTheWrap) {
    QueId q = CreateQueue(4);
    ASSERT_NE(nullptr, q);
    uintptr_t next = 1, expected = 1;
    // Move the oldest item away from the start, then push far beyond the
    // initial room so the ring grows while it wraps.
    for (int i = 0; i < 10; ++i) PushQueue(q, Tag(next++));
    for (int i = 0; i < 7; ++i) ASSERT_EQ(Tag(expected++), PopQueue(q));
    for (int i = 0; i < 300; ++i) {
        PushQueue(q, Tag(next++));
        if (i % 3 == 0) {
            ASSERT_EQ(Tag(expected++), PopQueue(q));
        }
    }
    EXPECT_EQ(static_cast<int>(next - expected), CurrentSize(q));
    while (expected < next) ASSERT_EQ(Tag(expected++), PopQueue(q));
    EXPECT_TRUE(IsQueueEmpty(q));
    DeleteQueue(q);
}

TEST(QueueTest, FrontPushesComeOutFirstAlsoWhenTheRingGrows) {
    QueId q = CreateQueue(16);
    ASSERT_NE(nullptr, q);
    // 40 pushed at the front (growing twice), between 10 pushed at the back:
    // the front ones come out newest first, then the back ones in order.
    for (uintptr_t i = 1; i <= 10; ++i) PushQueue(q, Tag(100 + i));
    for (uintptr_t i = 1; i <= 40; ++i) PushQueueFront(q, Tag(i));
    for (uintptr_t i = 40; i >= 1; --i) ASSERT_EQ(Tag(i), PopQueue(q));
    for (uintptr_t i = 1; i <= 10; ++i) ASSERT_EQ(Tag(100 + i), PopQueue(q));
    EXPECT_TRUE(IsQueueEmpty(q));
    PushQueueFront(nullptr, Tag(1));  // no queue: nothing happens
    DeleteQueue(q);
}

// The stride is the next multiple of eight strictly above the request. 1008 is already one yet
// becomes 1016, and 0 still gives 8. DestroyDualQueue also nulls the caller's pointer.
TEST(DualQueueTest, StrideIsNextMultipleOfEightAbovePackSize) {
    const struct { int request, stride; } cases[] = {{1000, 1008}, {1008, 1016}, {1, 8}, {0, 8}};
    for (const auto& c : cases) {
        KvDualQueue* dq = CreateDualQueue(3, c.request);
        ASSERT_NE(nullptr, dq);
        unsigned char* a = GetFreePack(dq);
        unsigned char* b = GetFreePack(dq);
        EXPECT_EQ(c.stride, b - a) << c.request;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
        EXPECT_EQ(0, DestroyDualQueue(dq));
        EXPECT_EQ(nullptr, dq);
    }
}

// A queue of 4 packs gives out exactly 4, then nullptr. Full packs come out in the order they were
// put.
TEST(DualQueueTest, HandsOutExactlyItsPacksAndPassesThemInOrder) {
    KvDualQueue* dq = CreateDualQueue(4, 100);
    ASSERT_NE(nullptr, dq);
    std::vector<unsigned char*> packs;
    for (int i = 0; i < 4; ++i) {
        unsigned char* p = GetFreePack(dq);
        ASSERT_NE(nullptr, p);
        packs.push_back(p);
    }
    EXPECT_EQ(nullptr, GetFreePack(dq));
    for (auto* p : packs) EXPECT_EQ(0, PutFullPack(p, dq));
    EXPECT_EQ(4, DualQueueFullSize(dq));
    EXPECT_EQ(packs[0], DualQueueFullFront(dq));
    for (auto* p : packs) EXPECT_EQ(p, GetFullPack(dq));
    EXPECT_TRUE(DualQueueFullEmpty(dq));
    // The pack given back last is handed out first (it is still in cache).
    EXPECT_EQ(0, PutFreePack(packs[2], dq));
    EXPECT_EQ(0, PutFreePack(packs[0], dq));
    // Packs 2 then 0 were given back. Pack 0, the last, comes first, then 1 just given back, then
    // 2.
    EXPECT_EQ(packs[0], GetFreePack(dq));
    EXPECT_EQ(0, PutFreePack(packs[1], dq));
    EXPECT_EQ(packs[1], GetFreePack(dq));
    EXPECT_EQ(packs[2], GetFreePack(dq));
    EXPECT_EQ(nullptr, GetFreePack(dq));
    EXPECT_EQ(-1, PutFullPack(nullptr, dq));
    // A null pack or a null queue is refused with -1.
    EXPECT_EQ(-1, PutFreePack(packs[0], nullptr));
    KvDualQueue* none = nullptr;
    EXPECT_EQ(-1, DestroyDualQueue(none));
    EXPECT_EQ(0, DestroyDualQueue(dq));
}

// A ring of 100 holds exactly 100. The 101st push returns 0 until a pop makes room, and after
// wrapping items still come out in push order. A pop on empty returns 0.
TEST(RanksTest, RefusesWhenFullAndWraps) {
    CKvRanks ring(100);
    for (uintptr_t i = 1; i <= 100; ++i) ASSERT_EQ(1, ring.Push(reinterpret_cast<void*>(i)));
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(0, ring.Push(reinterpret_cast<void*>(101)));
    void* out = nullptr;
    ASSERT_EQ(1, ring.Pop(&out));
    EXPECT_EQ(reinterpret_cast<void*>(1), out);
    EXPECT_EQ(1, ring.Push(reinterpret_cast<void*>(101)));
    for (uintptr_t i = 2; i <= 101; ++i) {
        ASSERT_EQ(1, ring.Pop(&out));
        EXPECT_EQ(reinterpret_cast<void*>(i), out);
    }
    EXPECT_EQ(0, ring.Pop(&out));
}

TEST(RanksTest, DestructorFreesWhatIsStillHeld) {
    // Leak checkers catch a destructor that forgets these.
    CKvRanks ring(4);
    ring.Push(std::malloc(16));
    ring.Push(std::malloc(32));
}

// Each test gets a new pool of 600 buffers, destroyed afterwards.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { pool = PacketBufMan_CreateNew(600); }
    void TearDown() override { PacketBufMan_Destroy(pool); }
    // Returns the free count and the peak number in use.
    std::pair<uint32_t, uint32_t> Status() {
        uint32_t freeCount = 0, peak = 0;
        PacketBufMan_Status(pool, &freeCount, &peak);
        return {freeCount, peak};
    }
    PacketBufMan* pool = nullptr;
};

// A new buffer has one reference and zero lengths. The peak stays 3 after all three are released,
// so it is a high-water mark.
TEST_F(PoolTest, CountsFreeBuffersAndPeakUse) {
    ASSERT_NE(nullptr, pool);
    EXPECT_STREQ("CKvRTPBase", pool->name);
    EXPECT_EQ(2048u, pool->bufferCapacity);
    EXPECT_EQ(std::make_pair(600u, 0u), Status());
    PacketBuffer* a = PacketBufMan_Get(pool);
    PacketBuffer* b = PacketBufMan_Get(pool);
    PacketBuffer* c = PacketBufMan_Get(pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(1u, a->refCount);
    EXPECT_EQ(0u, a->payloadLen);
    EXPECT_EQ(0u, a->headerLen);
    b->Release();
    EXPECT_EQ(std::make_pair(598u, 3u), Status());
    a->Release();
    c->Release();
    EXPECT_EQ(std::make_pair(600u, 3u), Status());
}

// With all 600 held, buffers released as 7, 3, 500 come back in that order. The lengths set on 7
// are zero again when it is handed out.
TEST_F(PoolTest, BuffersComeBackInReleaseOrderAndLengthsAreCleared) {
    PacketBuffer* held[600];
    for (auto& h : held) ASSERT_NE(nullptr, h = PacketBufMan_Get(pool));
    held[7]->payloadLen = 99;
    held[7]->headerLen = 12;
    held[7]->Release();
    held[3]->Release();
    held[500]->Release();
    PacketBuffer* first = PacketBufMan_Get(pool);
    EXPECT_EQ(held[7], first);
    EXPECT_EQ(0u, first->payloadLen);
    EXPECT_EQ(0u, first->headerLen);
    EXPECT_EQ(held[3], PacketBufMan_Get(pool));
    EXPECT_EQ(held[500], PacketBufMan_Get(pool));
    for (auto& h : held) h->Release();
}

// After AddRef, one Release is not enough to free the buffer. Once it is free, further Release and
// AddRef calls leave the count at 600, and each of the 600 buffers is still handed out once.
TEST_F(PoolTest, ExtraReferencesAndDoubleReleases) {
    PacketBuffer* a = PacketBufMan_Get(pool);
    a->AddRef();
    a->Release();
    EXPECT_EQ(599u, Status().first);  // still held once
    a->Release();
    EXPECT_EQ(600u, Status().first);
    a->Release();  // a second release after the last one does nothing
    a->AddRef();   // nor does a reference taken on a free buffer
    EXPECT_EQ(600u, Status().first);
    std::set<PacketBuffer*> seen;
    for (int i = 0; i < 600; ++i) {
        PacketBuffer* b = PacketBufMan_Get(pool);
        ASSERT_NE(nullptr, b);
        EXPECT_TRUE(seen.insert(b).second) << "buffer handed out twice";
    }
    EXPECT_EQ(nullptr, PacketBufMan_Get(pool));
    for (auto* b : seen) b->Release();
}

// The first failed get logs, the 2nd to 300th do not, and the 301st logs again. A successful get
// resets the count, so the next failure logs at once.
TEST_F(PoolTest, ExhaustionMessageIsThinnedToOneIn300) {
    kv::LogCapture log;
    std::vector<PacketBuffer*> held;
    for (int i = 0; i < 600; ++i) held.push_back(PacketBufMan_Get(pool));
    const std::string msg = "Packetbuffer with size 600 is exhausted for:CKvRTPBase";
    EXPECT_EQ(nullptr, PacketBufMan_Get(pool));
    EXPECT_EQ(1, log.Count(msg));  // the 1st failure
    for (int i = 2; i <= 300; ++i) EXPECT_EQ(nullptr, PacketBufMan_Get(pool));
    EXPECT_EQ(1, log.Count(msg));  // 2nd to 300th stay quiet
    EXPECT_EQ(nullptr, PacketBufMan_Get(pool));
    EXPECT_EQ(2, log.Count(msg));  // the 301st
    // A successful get starts the count again.
    held.back()->Release();
    held.back() = PacketBufMan_Get(pool);
    EXPECT_EQ(nullptr, PacketBufMan_Get(pool));
    EXPECT_EQ(3, log.Count(msg));
    for (auto* b : held) b->Release();
}

// Payload starts 80 bytes into data, and Header lies headerLen bytes before it: 80 - 12 = 68. The
// area is 80 + 1504 + 3 = 1587 bytes, so index 1586 is its last byte. After AddRef, the second
// Release frees it.
TEST(PacketBufferTest, DataAreaLayout) {
    PacketBuffer* b = PacketBuffer_CreateStandalone(1504);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1504u, b->capacity);
    EXPECT_EQ(b->data + 80, b->Payload());
    b->headerLen = 12;
    EXPECT_EQ(b->data + 68, b->Header());
    // The whole area (room + capacity + 3) is writable and zero-filled.
    for (uint32_t i = 0; i < 80 + 1504 + 3; ++i) ASSERT_EQ(0, b->data[i]);
    b->data[80 + 1504 + 2] = 1;
    b->AddRef();
    b->Release();
    b->Release();  // frees it
}

}  // namespace

// Costs of the base runtime's hot operations: a pool get + release, and
// posting a 1000-byte message to a message thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "KvMessage.h"
#include "KvPacketBufman.h"

namespace {

void BM_PoolGetRelease(benchmark::State& state) {
    PacketBufMan* pool = PacketBufMan_CreateNew(600);
    for (auto _ : state) {
        PacketBuffer* b = PacketBufMan_Get(pool);
        benchmark::DoNotOptimize(b);
        b->Release();
    }
    PacketBufMan_Destroy(pool);
}
BENCHMARK(BM_PoolGetRelease);

std::atomic<int64_t> g_processed{0};
int CountMessage(int, unsigned char*, void*) {
    g_processed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void BM_PostData1000(benchmark::State& state) {
    std::vector<unsigned char> msg(1000, 0x5a);
    CKvThreadProcessData2 worker(&CountMessage, nullptr);
    g_processed = 0;
    int64_t posted = 0;
    for (auto _ : state) {
        worker.PostData(static_cast<int>(msg.size()), msg.data());
        // Keep the ring from filling: a post is measured, not a drop.
        if ((++posted & 1023) == 0)
            while (posted - g_processed.load(std::memory_order_relaxed) > 2048) {
            }
    }
    worker.Close();
    state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostData1000);

}  // namespace

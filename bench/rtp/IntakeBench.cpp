// Intake + reordering cost per datagram, and socket reads per datagram.
//
//   intake_bench                       Google Benchmark run
//   intake_bench --fixed inorder|lossy N
//                                      runs N datagrams through
//                                      KvIntakeBenchLoop only (for callgrind:
//                                      --toggle-collect=KvIntakeBenchLoop)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "KvClock.h"
#include "KvNet.h"
#include "KvPacketBufman.h"
#include "KvQos.h"
#include "KvRtp.h"


namespace {

class StepClock : public kv::Clock {
public:
    uint32_t NowMs() override { return now; }
    void WallTime(int64_t* s, int* ms) override {
        *s = 1700000000 + now / 1000;
        *ms = static_cast<int>(now % 1000);
    }
    void SleepMs(uint32_t ms) override { now += ms; }
    uint32_t now = 1000;
};

class BenchChannel : public CKvQos {
public:
    explicit BenchChannel(kv::Clock* clock) : CKvQos(clock) {}
    void QosOutput(PacketBuffer* p) override {
        bytes += p->payloadLen;
        first += p->Payload()[0];
        ++packets;
    }
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint32_t first = 0;
};

constexpr uint32_t kBlock = 4096;  // divides 65536, so sequence numbers wrap cleanly
constexpr uint32_t kPayload = 964; // full video fragment in a slice block: 984-byte datagram

// Sequence offsets of one block as they arrive: all of them in order, or 5 %
// lost and about 3 % swapped with their neighbour.
std::vector<uint16_t> Schedule(bool lossy) {
    std::vector<uint16_t> order;
    uint32_t x = 12345;
    auto rnd = [&] {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % 1000;
    };
    for (uint32_t i = 0; i < kBlock; ++i) {
        if (lossy && rnd() < 50) continue;
        order.push_back(static_cast<uint16_t>(i));
    }
    if (lossy)
        for (size_t i = 0; i + 1 < order.size(); ++i)
            if (rnd() < 30) {
                std::swap(order[i], order[i + 1]);
                ++i;
            }
    return order;
}

struct Rig {
    StepClock clock;
    PacketBufMan* pool = PacketBufMan_CreateNew(1600, "CKvRTPBase");
    BenchChannel qos{&clock};
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    std::vector<uint16_t> order;
    uint8_t datagram[20 + kPayload];
    size_t next = 0;
    uint32_t block = 0;

    explicit Rig(bool lossy) : order(Schedule(lossy)) {
        MDrtpOpen(&rtp, nullptr, nullptr);
        qos.MDStartQos("Video");
        std::memset(datagram, 0x33, sizeof(datagram));
        datagram[0] = 0x90;
        datagram[1] = KV_RTP_PT_VIDEO;
        KvRtp_Put16(datagram + 12, KV_RTP_FEC_EXTENSION_ID);
        KvRtp_Put16(datagram + 14, 1);
    }
    ~Rig() {
        qos.MDCloseQos();
        PacketBufMan_Destroy(pool);
    }
    // One datagram: the next in the schedule, one millisecond after the last.
    void Step() {
        const uint16_t seq = static_cast<uint16_t>(block * kBlock + order[next]);
        KvRtp_Put16(datagram + 2, seq);
        KvRtp_Put32(datagram + 4, clock.now);
        datagram[16] = static_cast<uint8_t>(seq / 28);
        datagram[17] = 28;
        datagram[18] = static_cast<uint8_t>(seq % 28);
        clock.now += 1;
        InputRtpData(&rtp, pool, &qos, datagram, sizeof(datagram));
        if (++next == order.size()) {
            next = 0;
            ++block;
        }
    }
};

void BM_Intake(benchmark::State& state, bool lossy) {
    Rig rig(lossy);
    for (int i = 0; i < 20000; ++i) rig.Step();  // warm: pool and window in steady state
    const uint64_t allocsBefore = BenchAllocCount();
    const uint64_t outBefore = rig.qos.packets;
    for (auto _ : state) rig.Step();
    const uint64_t allocs = BenchAllocCount() - allocsBefore;
    state.counters["allocs_per_datagram"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.counters["out_per_datagram"] = benchmark::Counter(static_cast<double>(rig.qos.packets - outBefore) /
                                                            static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(rig.qos.first);
}

BENCHMARK_CAPTURE(BM_Intake, InOrder, false);
BENCHMARK_CAPTURE(BM_Intake, Loss5Reorder, true);

// Socket reads: 16 datagrams queued on a loopback socket, read one by one or
// in one batch. The send of the 16 datagrams is part of both figures.
void BM_SocketRead(benchmark::State& state, bool batch) {
    uint32_t lo = 0;
    kv::Net_ParseIPv4("127.0.0.1", &lo);
    const int rx = kv::Net_UdpSocket();
    const int tx = kv::Net_UdpSocket();
    kv::Net_Bind(rx, lo, 0);
    kv::Net_SetBufferSize(rx, true, 1 << 20);
    kv::NetAddr4 to;
    kv::Net_LocalAddr(rx, &to);
    to.ip = lo;
    std::vector<uint8_t> payload(984, 0x5a);
    std::vector<uint8_t> block(16 * 2048);
    uint8_t* bufs[16];
    for (int i = 0; i < 16; ++i) bufs[i] = block.data() + 2048 * i;
    int lengths[16];
    kv::NetAddr4 from[16];
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) kv::Net_SendTo(tx, payload.data(), payload.size(), to);
        int got = 0;
        while (got < 16) {
            if (batch) {
                const int n = kv::Net_RecvBatch(rx, bufs, 2048, 16 - got, lengths, from);
                if (n > 0) got += n;
            } else if (kv::Net_RecvFrom(rx, bufs[0], 2048, &from[0]) > 0) {
                ++got;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 16);
    kv::Net_Close(rx);
    kv::Net_Close(tx);
}

BENCHMARK_CAPTURE(BM_SocketRead, OneByOne, false);
BENCHMARK_CAPTURE(BM_SocketRead, Batch16, true);

}  // namespace

// The measured loop of the fixed mode; its own symbol so that callgrind can
// count only inside it.
extern "C" __attribute__((noinline)) void KvIntakeBenchLoop(Rig* rig, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) rig->Step();
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--fixed") == 0) {
        const bool lossy = std::strcmp(argv[2], "lossy") == 0;
        const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        Rig rig(lossy);
        for (int i = 0; i < 20000; ++i) rig.Step();
        const uint64_t allocsBefore = BenchAllocCount();
        KvIntakeBenchLoop(&rig, n);
        std::printf("datagrams %u handed_on %llu allocations %llu\n", n,
                    static_cast<unsigned long long>(rig.qos.packets),
                    static_cast<unsigned long long>(BenchAllocCount() - allocsBefore));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

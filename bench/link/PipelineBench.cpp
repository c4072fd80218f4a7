// Cost per datagram of the whole receive pipeline of a media process:
//
//   VideoInput/AudioInput -> InputRtpData -> reordering -> FEC -> slices
//     -> message thread -> receive queue -> output thread -> frame out
//
// The datagrams are those of a 20 Mbit/s 1080p30 stream with audio (10 s),
// made once by the sending half (CKvAVSender) and captured from loopback
// sockets. Each run creates a fresh media process (jitter buffer 0, NACK on),
// feeds the stream in-process with the receiver's clock advancing at the
// stream's pace; every 256 datagrams (about one frame of the stream) it lets
// the message and output threads catch up, as the gaps between frames do at
// the real pace. The feeder opens a message wake batch per 16 datagrams,
// as a receive thread does per read. The first 2 s warm up; over the other
// 8 s, figures per datagram fed:
//   cpu_ns    CPU time of all pipeline threads, user and system, exact
//             (the feeder's own catch-up waits left out);
//   user_ns, sys_ns  its split as the kernel reports it, estimated from
//             timer ticks and so noisy over a run this short (whole process);
//   feed_ns   wall time of the feeding loop without its waits (the receive
//             thread's share);
//   switches, faults, allocations.
// At 5 % loss a seeded
// 5 % of the datagrams are left out. The floor is a bare copy of each
// datagram into a pool buffer.
//
//   pipeline_bench                      Google Benchmark run
//   pipeline_bench --save FILE          generates the stream and stores it
//   pipeline_bench --fixed inorder|lossy|copy FILE
//                                       one run over a stored stream, for
//                                       callgrind (see callgrind.sh)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "KvAVProcess.h"
#include "KvAVSender.h"
#include "AllocCounter.h"
#include "KvClock.h"
#include "KvMessage.h"
#include "KvNet.h"
#include "KvPacketBufman.h"


namespace {

constexpr int kSeconds = 10;
constexpr int kFps = 30;
constexpr int kBitrateKbps = 20000;
constexpr int kKeyInterval = 60;  // a key frame (4 times the average size) every 2 s
constexpr int kAudioFrameBytes = 372;  // 128 kbit/s AAC
constexpr double kAudioFrameMs = 1024.0 * 1000.0 / 44100.0;
// The feeder lets the message and output threads catch up every this many
// datagrams (about 70 ms of the stream), so that no queue overflows.
constexpr uint64_t kDrainEvery = 256;
constexpr uint64_t kReadBatch = 16;  // datagrams per read of a receive thread
static_assert(kDrainEvery % kReadBatch == 0);
constexpr int KV_PIPELINE_VIDEO_PACKS = 2000;

// ---- The captured stream ----

struct Stream {
    struct Datagram {
        uint32_t offset;
        uint16_t length;
        uint8_t channel;  // KvUdpChannel
    };
    std::vector<uint8_t> bytes;
    std::vector<Datagram> list;
    uint64_t sent = 0;  // what the sender counted
    uint64_t frames = 0;
    uint8_t* At(const Datagram& d) { return bytes.data() + d.offset; }
};

uint32_t NextRandom(uint32_t* x) {
    *x = *x * 1103515245u + 12345u;
    return *x >> 8;
}

// Three capture sockets on P, P + 2, P + 3 of 127.0.0.1.
bool BindCapture(int socks[3], uint16_t* base) {
    uint32_t lo = 0;
    kv::Net_ParseIPv4("127.0.0.1", &lo);
    uint32_t x = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t p = static_cast<uint16_t>(20000 + NextRandom(&x) % 40000);
        const uint16_t ports[3] = {p, static_cast<uint16_t>(p + 2), static_cast<uint16_t>(p + 3)};
        bool ok = true;
        for (int c = 0; c < 3; ++c) {
            socks[c] = kv::Net_UdpSocket();
            kv::Net_SetBufferSize(socks[c], true, 4 << 20);
            kv::Net_SetNonBlocking(socks[c]);
            if (socks[c] < 0 || !kv::Net_Bind(socks[c], lo, ports[c])) ok = false;
        }
        if (ok) {
            *base = p;
            return true;
        }
        for (int c = 0; c < 3; ++c) kv::Net_Close(socks[c]);
    }
    return false;
}

// Runs the sending half once and captures what it puts on the wire.
bool Generate(Stream* s) {
    int socks[3];
    uint16_t base = 0;
    if (!BindCapture(socks, &base)) return false;
    // Room for the whole stream, so that the reader never stops to move it.
    s->bytes.reserve(48u << 20);
    s->list.reserve(60000);
    std::atomic<bool> capturing{true};
    std::thread reader([&] {
        uint8_t buf[2048];
        // Bounded by the flag, which the generator clears after its last
        // send; what is still queued in the sockets is read before leaving.
        for (bool any = true; capturing.load() || any;) {
            any = false;
            for (int c = 0; c < 3; ++c) {
                kv::NetAddr4 from;
                const int n = kv::Net_RecvFrom(socks[c], buf, sizeof(buf), &from);
                if (n <= 0) continue;
                any = true;
                s->list.push_back({static_cast<uint32_t>(s->bytes.size()), static_cast<uint16_t>(n),
                                   static_cast<uint8_t>(c)});
                s->bytes.insert(s->bytes.end(), buf, buf + n);
            }
            if (!any && capturing.load()) kv::Net_WaitReadable(socks[1], 1);
        }
    });

    CKvAVSender sender;
    KvSenderOptions o;
    o.peerIp = "127.0.0.1";
    o.peerPort = base;
    o.fecRatio = 30;
    o.fecGroupSize = 28;
    bool ok = sender.Open(o) != 0;
    const uint64_t totalBytes = static_cast<uint64_t>(kBitrateKbps) * 1000 / 8 * kSeconds;
    const int frames = kSeconds * kFps;
    const int keys = frames / kKeyInterval;
    const uint32_t pSize = static_cast<uint32_t>(totalBytes / static_cast<uint64_t>(frames - keys + 4 * keys));
    std::vector<uint8_t> au(4 * pSize + 8);
    uint32_t x = 2024;
    for (auto& b : au) b = static_cast<uint8_t>(NextRandom(&x));
    uint8_t audio[kAudioFrameBytes];
    for (auto& b : audio) b = static_cast<uint8_t>(NextRandom(&x));
    audio[0] = 0xFF;
    audio[1] = 0xF1;
    int audioSent = 0;
    for (int f = 0; f < frames; ++f) {
        const uint32_t pts = static_cast<uint32_t>(f * 1000 / kFps);
        while (audioSent * kAudioFrameMs <= pts) {
            sender.SendAudioFrame(audio, kAudioFrameBytes, static_cast<uint32_t>(audioSent * kAudioFrameMs));
            ++audioSent;
        }
        const bool key = f % kKeyInterval == 0;
        const uint32_t size = key ? 4 * pSize : pSize;
        au[0] = au[1] = au[2] = 0;
        au[3] = 1;
        au[4] = key ? 0x65 : 0x41;
        au[5] = static_cast<uint8_t>(f);
        if (!sender.SendVideoFrame(au.data(), static_cast<int>(size), pts)) ok = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(key ? 8 : 2));  // lets the reader keep up
    }
    sender.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    capturing.store(false);
    reader.join();
    for (int c = 0; c < 3; ++c) kv::Net_Close(socks[c]);
    s->sent = sender.GetStats().datagrams.load();
    s->frames = static_cast<uint64_t>(frames);
    // Complete when every channel's sequence numbers run without a gap.
    int prev[3] = {-1, -1, -1};
    for (const auto& d : s->list) {
        const uint8_t* p = s->At(d);
        const int seq = (p[2] << 8) | p[3];
        if (prev[d.channel] >= 0 && seq != ((prev[d.channel] + 1) & 0xFFFF)) ok = false;
        prev[d.channel] = seq;
    }
    return ok;
}

Stream& TheStream() {
    static Stream s;
    static bool made = false;
    if (!made) {
        made = true;
        bool complete = false;
        for (int attempt = 0; attempt < 5 && !complete; ++attempt) {
            s = Stream{};
            complete = Generate(&s);
            if (!complete)
                std::fprintf(stderr, "pipeline_bench: %zu datagrams captured with gaps, generating again\n",
                             s.list.size());
        }
        if (!complete) s = Stream{};
    }
    return s;
}

bool Save(Stream& s, const char* path) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const uint64_t n = s.list.size(), b = s.bytes.size();
    bool ok = std::fwrite(&n, 8, 1, f) == 1 && std::fwrite(&b, 8, 1, f) == 1 && std::fwrite(&s.frames, 8, 1, f) == 1 &&
              std::fwrite(s.list.data(), sizeof(Stream::Datagram), n, f) == n && std::fwrite(s.bytes.data(), 1, b, f) == b;
    return std::fclose(f) == 0 && ok;
}

bool Load(Stream* s, const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint64_t n = 0, b = 0;
    bool ok = std::fread(&n, 8, 1, f) == 1 && std::fread(&b, 8, 1, f) == 1 && std::fread(&s->frames, 8, 1, f) == 1 &&
              n < 10000000 && b < (1ull << 32);
    if (ok) {
        s->list.resize(n);
        s->bytes.resize(b);
        ok = std::fread(s->list.data(), sizeof(Stream::Datagram), n, f) == n && std::fread(s->bytes.data(), 1, b, f) == b;
    }
    std::fclose(f);
    s->sent = s->list.size();
    return ok;
}

// ---- The receiver ----

// Stream time for the receiver: set by the feeder; waits are real sleeps.
class FeedClock : public kv::Clock {
public:
    uint32_t NowMs() override { return m_now.load(std::memory_order_acquire); }
    void WallTime(int64_t* seconds, int* ms) override { kv::SystemClock().WallTime(seconds, ms); }
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void Set(uint32_t ms) { m_now.store(ms, std::memory_order_release); }

private:
    std::atomic<uint32_t> m_now{100000};
};

class SinkProcess : public CAVProcess {
public:
    explicit SinkProcess(kv::Clock* clock) : CAVProcess(clock) {}
    void OnVideoFrame(int, const uint8_t* frame, int length, uint32_t, int intact, int) override {
        videoFrames.fetch_add(1, std::memory_order_relaxed);
        if (intact) intactFrames.fetch_add(1, std::memory_order_relaxed);
        check.fetch_add(static_cast<uint64_t>(length) + frame[length - 1], std::memory_order_relaxed);
    }
    void OnAudioFrame(int, const uint8_t*, int, uint32_t) override { audioFrames.fetch_add(1); }
    std::atomic<uint64_t> videoFrames{0}, intactFrames{0}, audioFrames{0}, check{0};
};

struct Figures {
    uint64_t fed = 0;
    double cpuNsPerDatagram = 0;
    double userNsPerDatagram = 0;
    double sysNsPerDatagram = 0;
    double switchesPerDatagram = 0;
    double faultsPerDatagram = 0;
    double feedNsPerDatagram = 0;
    double allocsPerDatagram = 0;
    uint64_t videoFrames = 0, intactFrames = 0, audioFrames = 0, rebuilt = 0, requested = 0;
    uint32_t poolMissing = 0;
    bool ok = false;
};

struct Usage {
    double cpu = 0;  // user and system time of all threads, exact
    double user = 0, sys = 0;  // its split, which the kernel estimates from timer ticks
    uint64_t switches = 0;  // voluntary and forced context switches
    uint64_t faults = 0;    // page faults, minor and major
};
Usage ProcessUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage r;
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    r.cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    r.user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6;
    r.sys = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6;
    r.switches = static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
    r.faults = static_cast<uint64_t>(u.ru_minflt + u.ru_majflt);
    return r;
}

// Which datagrams a run leaves out: none, or a seeded 5 %.
std::vector<uint8_t> DropMask(size_t n, bool lossy) {
    std::vector<uint8_t> drop(n, 0);
    uint32_t x = 777;
    if (lossy)
        for (auto& d : drop) d = (NextRandom(&x) % 1000) < 50;
    return drop;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until the message thread and the output thread have taken every
// video unit handed up so far, as they do between frames at the stream's
// real pace. Bounded by 2 s. (callgrind leaves it out: see callgrind.sh.)
// The time spent waiting is added to g_waitNs, and the feeding thread's own
// CPU time while it waits to g_waitCpuNs, so that both can be left out.
std::atomic<uint64_t> g_waitNs{0};
std::atomic<uint64_t> g_waitCpuNs{0};
extern "C" __attribute__((noinline)) void KvPipelineWaitDrained(CAVProcess* proc) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    const CKvRTPSliceCommn& video = proc->Avcom().VideoChannel();
    for (int round = 0; round < 4000; ++round) {
        const auto& st = proc->Output().GetStats();
        const uint64_t arrived = st.videoQueued.load() + st.videoDropped.load() + proc->UnitsRefused();
        if (arrived >= video.UnitsJoined() && proc->Output().VideoFreePacks() == KV_PIPELINE_VIDEO_PACKS) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    g_waitCpuNs.fetch_add(static_cast<uint64_t>((ThreadCpuSeconds() - cpu0) * 1e9));
    g_waitNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - t0).count()));
}

// Datagrams [from, to) in, stream time advancing with them. Its own symbol
// so that callgrind can tell the feeding thread's work.
extern "C" __attribute__((noinline)) void KvPipelineFeed(CAVProcess* proc, FeedClock* clock, Stream* s,
                                                           const uint8_t* drop, uint64_t from, uint64_t to,
                                                           uint64_t* fed) {
    const uint64_t n = s->list.size();
    const uint64_t streamMs = static_cast<uint64_t>(kSeconds) * 1000;
    std::optional<KvMessageWakeBatch> wakes;
    for (uint64_t i = from; i < to; ++i) {
        clock->Set(static_cast<uint32_t>(100000 + i * streamMs / n));
        // Like a receive thread, which reads up to 16 datagrams at a time
        // and wakes the message threads once per read.
        if (i % kReadBatch == 0) {
            wakes.reset();
            if (i % kDrainEvery == 0) KvPipelineWaitDrained(proc);
            wakes.emplace();
        }
        if (drop[i]) continue;
        Stream::Datagram& d = s->list[i];
        uint8_t* p = s->At(d);
        switch (d.channel) {
            case KV_UDP_AUDIO: proc->Avcom().AudioInput(d.length, p); break;
            case KV_UDP_VIDEO: proc->Avcom().VideoInput(d.length, p); break;
            default: proc->Avcom().VideoRequestInput(d.length, p); break;
        }
        ++*fed;
    }
    wakes.reset();
    KvPipelineWaitDrained(proc);
}

Figures RunPipeline(Stream& s, bool lossy) {
    Figures f;
    const std::vector<uint8_t> drop = DropMask(s.list.size(), lossy);
    FeedClock clock;
    SinkProcess proc(&clock);
    proc.Avcom().EnableVideoNack(1);
    uint32_t x = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    bool created = false;
    for (int attempt = 0; attempt < 50 && !created; ++attempt)
        created = proc.Create(0, "127.0.0.1", static_cast<uint16_t>(20000 + NextRandom(&x) % 40000), 1, 30, 28) != 0;
    if (!created) return f;

    // The first 2 s warm the pools, caches and windows; the rest is measured.
    const uint64_t warm = s.list.size() / 5;
    uint64_t warmFed = 0;
    KvPipelineFeed(&proc, &clock, &s, drop.data(), 0, warm, &warmFed);
    CALLGRIND_ZERO_STATS;
    const uint64_t allocs0 = BenchAllocCount();
    const Usage use0 = ProcessUsage();
    const double feedCpu0 = ThreadCpuSeconds();
    const uint64_t wait0 = g_waitNs.load();
    const uint64_t waitCpu0 = g_waitCpuNs.load();
    const auto t0 = std::chrono::steady_clock::now();
    KvPipelineFeed(&proc, &clock, &s, drop.data(), warm, s.list.size(), &f.fed);
    const auto t1 = std::chrono::steady_clock::now();
    const double waitNs = static_cast<double>(g_waitNs.load() - wait0);
    // The feeding thread's CPU time, without its waits for the other threads.
    const double feedCpuNs = (ThreadCpuSeconds() - feedCpu0) * 1e9 - static_cast<double>(g_waitCpuNs.load() - waitCpu0);
    // Wait until the message and output threads have handed on everything
    // (no new frame for 20 ms); bounded by 10 s.
    uint64_t last = UINT64_MAX;
    for (int quiet = 0, round = 0; quiet < 4 && round < 2000; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t now = proc.videoFrames.load() + proc.audioFrames.load();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    const Usage use1 = ProcessUsage();
    // Everything the other threads used since the start, plus the feeding.
    const double mainCpuNs = (ThreadCpuSeconds() - feedCpu0) * 1e9;
    const uint64_t allocs1 = BenchAllocCount();

    f.videoFrames = proc.videoFrames.load();
    f.intactFrames = proc.intactFrames.load();
    f.audioFrames = proc.audioFrames.load();
    f.rebuilt = proc.Avcom().VideoChannel().PacketsRebuilt();
    f.requested = proc.Avcom().VideoChannel().GetRequested();
    proc.Close();
    f.poolMissing = proc.Avcom().VideoChannel().PoolBuffersMissingAtClose() +
                    proc.Avcom().AudioChannel().PoolBuffersMissingAtClose();
    const double n = f.fed ? static_cast<double>(f.fed) : 1.0;
    f.cpuNsPerDatagram = ((use1.cpu - use0.cpu) * 1e9 - mainCpuNs + feedCpuNs) / n;
    f.userNsPerDatagram = (use1.user - use0.user) * 1e9 / n;
    f.sysNsPerDatagram = (use1.sys - use0.sys) * 1e9 / n;
    f.switchesPerDatagram = static_cast<double>(use1.switches - use0.switches) / n;
    f.faultsPerDatagram = static_cast<double>(use1.faults - use0.faults) / n;
    f.feedNsPerDatagram = (std::chrono::duration<double, std::nano>(t1 - t0).count() - waitNs) / n;
    f.allocsPerDatagram = static_cast<double>(allocs1 - allocs0) / n;
    f.ok = true;
    return f;
}

// The floor: each datagram copied into a buffer of a pool and given back.
extern "C" __attribute__((noinline)) uint64_t KvPipelineBareCopy(PacketBufMan* pool, Stream* s) {
    uint64_t sum = 0;
    for (auto& d : s->list) {
        PacketBuffer* b = PacketBufMan_Get(pool);
        if (!b) continue;
        std::memcpy(b->data + KV_PACKET_HEADER_ROOM - 20, s->At(d), d.length);
        sum += b->data[KV_PACKET_HEADER_ROOM];
        b->Release();
    }
    return sum;
}

void BM_Pipeline(benchmark::State& state, bool lossy) {
    Stream& s = TheStream();
    if (s.list.empty()) {
        state.SkipWithError("the stream could not be generated");
        return;
    }
    Figures sum;
    int runs = 0;
    for (auto _ : state) {
        const Figures f = RunPipeline(s, lossy);
        if (!f.ok) {
            state.SkipWithError("the media process could not be created");
            return;
        }
        state.SetIterationTime(f.cpuNsPerDatagram * 1e-9 * static_cast<double>(f.fed));
        sum.fed += f.fed;
        sum.cpuNsPerDatagram += f.cpuNsPerDatagram;
        sum.userNsPerDatagram += f.userNsPerDatagram;
        sum.feedNsPerDatagram += f.feedNsPerDatagram;
        sum.sysNsPerDatagram += f.sysNsPerDatagram;
        sum.switchesPerDatagram += f.switchesPerDatagram;
        sum.faultsPerDatagram += f.faultsPerDatagram;
        sum.allocsPerDatagram += f.allocsPerDatagram;
        sum.videoFrames += f.videoFrames;
        sum.intactFrames += f.intactFrames;
        sum.rebuilt += f.rebuilt;
        sum.requested += f.requested;
        sum.poolMissing += f.poolMissing;
        ++runs;
    }
    const double r = runs ? runs : 1;
    state.counters["datagrams"] = static_cast<double>(sum.fed) / r;
    state.counters["cpu_ns_per_dgram"] = sum.cpuNsPerDatagram / r;
    state.counters["user_ns_per_dgram"] = sum.userNsPerDatagram / r;
    state.counters["feed_ns_per_dgram"] = sum.feedNsPerDatagram / r;
    state.counters["sys_ns_per_dgram"] = sum.sysNsPerDatagram / r;
    state.counters["switches_per_dgram"] = sum.switchesPerDatagram / r;
    state.counters["faults_per_dgram"] = sum.faultsPerDatagram / r;
    state.counters["allocs_per_dgram"] = sum.allocsPerDatagram / r;
    state.counters["frames_out"] = static_cast<double>(sum.videoFrames) / r;
    state.counters["frames_intact"] = static_cast<double>(sum.intactFrames) / r;
    state.counters["fec_rebuilt"] = static_cast<double>(sum.rebuilt) / r;
    state.counters["pool_missing"] = static_cast<double>(sum.poolMissing);
    state.SetItemsProcessed(static_cast<int64_t>(sum.fed));
}
BENCHMARK_CAPTURE(BM_Pipeline, Loss0, false)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, Loss5, true)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareCopy(benchmark::State& state) {
    Stream& s = TheStream();
    PacketBufMan* pool = PacketBufMan_CreateNew(1600, "floor");
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KvPipelineBareCopy(pool, &s));
        n += s.list.size();
    }
    PacketBufMan_Destroy(pool);
    state.counters["ns_per_dgram"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--save") == 0) {
        Stream& s = TheStream();
        if (s.list.empty() || !Save(s, argv[2])) {
            std::fprintf(stderr, "pipeline_bench: cannot generate or save the stream\n");
            return 1;
        }
        std::printf("stream: %zu datagrams, %zu bytes, %llu frames\n", s.list.size(), s.bytes.size(),
                    static_cast<unsigned long long>(s.frames));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--fixed") == 0) {
        static Stream s;
        if (!Load(&s, argv[3])) {
            std::fprintf(stderr, "pipeline_bench: cannot read %s\n", argv[3]);
            return 1;
        }
        if (std::strcmp(argv[2], "copy") == 0) {
            PacketBufMan* pool = PacketBufMan_CreateNew(1600, "floor");
            const uint64_t a0 = BenchAllocCount();
            const uint64_t sum = KvPipelineBareCopy(pool, &s);
            std::printf("datagrams %zu allocations %llu check %llu\n", s.list.size(),
                        static_cast<unsigned long long>(BenchAllocCount() - a0), static_cast<unsigned long long>(sum));
            PacketBufMan_Destroy(pool);
            return 0;
        }
        const Figures f = RunPipeline(s, std::strcmp(argv[2], "lossy") == 0);
        std::printf("datagrams %llu frames %llu intact %llu rebuilt %llu requested %llu pool_missing %u allocations %.0f cpu_ns %.0f user_ns %.0f sys_ns %.0f feed_ns %.0f switches %.3f faults %.3f\n",
                    static_cast<unsigned long long>(f.fed), static_cast<unsigned long long>(f.videoFrames),
                    static_cast<unsigned long long>(f.intactFrames), static_cast<unsigned long long>(f.rebuilt),
                    static_cast<unsigned long long>(f.requested), f.poolMissing,
                    f.allocsPerDatagram * static_cast<double>(f.fed), f.cpuNsPerDatagram, f.userNsPerDatagram, f.sysNsPerDatagram,
                    f.feedNsPerDatagram, f.switchesPerDatagram, f.faultsPerDatagram);
        return f.ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// kvrecv: the diagnostic receiver. It opens the UDP receive link exactly as
// the application does (a media process with its terminal) and prints what
// arrives, one line per event, each flushed at once:
//
//   kvrecv --ip ADDR --port P [--buffer-ms N] [--nack 0|1] [--freeze 0|1]
//          [--record FILE.ts] [--seconds S] [--frames FILE]
//
//   au <pts_ms> <len> <crc32> <damaged> <key>                 every access unit the link hands over
//   video <channel> <pts_ms> <width> <height> <crc32-of-I420> every decoded picture
//   audio <channel> <pts_ms> <bytes>                          every PCM block
//   {"access_units":...}                                      totals, once, at exit
//
// crc32 is the standard CRC-32 (as zlib computes it) in 8 lowercase hex
// digits. Defaults are those of the application's settings: buffer 300 ms,
// NACK off, freeze on loss on. --frames appends every decoded picture as raw
// I420 to FILE; --record writes channel 0 to a transport-stream file. The
// program runs until --seconds have passed (0 or none: until stopped) or
// SIGINT/SIGTERM arrives; it never reads standard input. A start-up failure
// exits with status 1 and one line on stderr saying why.
//
// Latency: for every decoded picture, the time from the arrival of the last
// datagram carrying a piece of its frame (as the socket thread took it) to
// the moment the picture is handed on; decode time: from the access unit
// entering the media process to that same moment. Run with --buffer-ms 0 to
// measure the path without the jitter buffer.
#include <signal.h>
#include <time.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KvClock.h"
#include "KvLog.h"
#include "KvRecvCore.h"
#include "MediaProcess.h"

namespace {

uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t Crc32(const uint8_t* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large buffers in pieces.
    while (length > 0) {
        const uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        crc = crc32(crc, data, piece);
        data += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

std::mutex g_printLock;  // one line at a time from the output threads and main

void PrintLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintLine(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line, sizeof(line) - 1, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    line[n] = '\n';
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fwrite(line, 1, static_cast<size_t>(n) + 1, stdout);
    std::fflush(stdout);
}

void PrintText(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Receiver : public CMediaProcess {
public:
    Receiver(int freeze, std::FILE* frames) : CMediaProcess(freeze), m_pFrames(frames) {
        Terminal().Endpoint().SetReceiveTap(&Receiver::Tap, this);
    }
    ~Receiver() override { Close(); }

    void OnRemoteVideo(int channel, const uint8_t* frame, int length, uint32_t ptsMs, int width, int height,
                       int damaged, int key) override {
        if (frame && length > 0) {
            m_ullUnits.fetch_add(1, std::memory_order_relaxed);
            if (damaged) m_ullDamaged.fetch_add(1, std::memory_order_relaxed);
            if (key) m_ullKey.fetch_add(1, std::memory_order_relaxed);
            PrintLine("au %u %d %08x %d %d", ptsMs, length, Crc32(frame, static_cast<size_t>(length)), damaged, key);
        }
        m_ullDecodeStartUs = NowUs();
        CMediaProcess::OnRemoteVideo(channel, frame, length, ptsMs, width, height, damaged, key);
    }

    void OnVideoDecoded(int channel, const uint8_t* picture, int width, int height, uint32_t ptsMs,
                        int) override {
        const uint64_t now = NowUs();
        m_decode.Add(now - m_ullDecodeStartUs);
        uint64_t arrival = 0;
        if (m_arrivals.Find(ptsMs, &arrival) && arrival <= now)
            m_latency.Add(now - arrival);
        else
            ++m_ullLatencyUnmatched;
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
        PrintLine("video %d %u %d %d %08x", channel, ptsMs, width, height, Crc32(picture, bytes));
        if (m_pFrames && std::fwrite(picture, 1, bytes, m_pFrames) != bytes) ++m_ullFrameWriteErrors;
    }

    void OnAudioDecoded(int channel, const uint8_t*, int length, uint32_t ptsMs) override {
        m_ullPcmBytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
        PrintLine("audio %d %u %d", channel, ptsMs, length);
    }

    // Read once the link is closed (the output threads have ended).
    const kvrecv::DurationHistogram& Latency() const { return m_latency; }
    const kvrecv::DurationHistogram& DecodeTime() const { return m_decode; }
    uint64_t LatencyUnmatched() const { return m_ullLatencyUnmatched; }
    uint64_t FrameWriteErrors() const { return m_ullFrameWriteErrors; }
    uint64_t Units() const { return m_ullUnits.load(); }
    uint64_t Damaged() const { return m_ullDamaged.load(); }
    uint64_t Keys() const { return m_ullKey.load(); }
    uint64_t PcmBytes() const { return m_ullPcmBytes.load(); }
    uint64_t Datagrams(KvUdpChannel c) const { return m_aullDatagrams[c].load(); }

private:
    static void Tap(void* user, KvUdpChannel channel, const uint8_t* datagram, int length) {
        auto* self = static_cast<Receiver*>(user);
        self->m_aullDatagrams[channel].fetch_add(1, std::memory_order_relaxed);
        uint32_t pts = 0;
        if (channel == KV_UDP_VIDEO && length > 0 &&
            kvrecv::VideoDatagramPts(std::span<const uint8_t>(datagram, static_cast<size_t>(length)), &pts))
            self->m_arrivals.Note(pts, NowUs());
    }

    std::FILE* m_pFrames;  // video output thread (opened and closed by main around the link)
    kvrecv::ArrivalTable m_arrivals;  // video receive thread writes, video output thread reads
    // Video output thread.
    uint64_t m_ullDecodeStartUs = 0;
    kvrecv::DurationHistogram m_latency;
    kvrecv::DurationHistogram m_decode;
    uint64_t m_ullLatencyUnmatched = 0;
    uint64_t m_ullFrameWriteErrors = 0;
    // Any thread.
    std::atomic<uint64_t> m_ullUnits{0};
    std::atomic<uint64_t> m_ullDamaged{0};
    std::atomic<uint64_t> m_ullKey{0};
    std::atomic<uint64_t> m_ullPcmBytes{0};
    std::atomic<uint64_t> m_aullDatagrams[KV_UDP_CHANNELS] = {};
};

// The first error logged during start-up (the cause; later ones report its
// consequences), for the one-line reason.
struct StartupErrors {
    std::mutex lock;
    std::string first;  // guarded by lock

    static void Observe(void* user, int level, const char* message) {
        if (level < KV_LOG_LEVEL_ERROR || !message) return;
        auto* self = static_cast<StartupErrors*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (!self->first.empty()) return;
        self->first = message;
        while (!self->first.empty() && (self->first.back() == '\n' || self->first.back() == '\r'))
            self->first.pop_back();
    }
    std::string First() {
        std::lock_guard<std::mutex> guard(lock);
        return first;
    }
};

// Prints the link's messages from a chosen level on to standard error, one
// line each, for a look at what the link did (--log).
struct ConsoleLog {
    std::mutex lock;
    int level = KV_LOG_LEVEL_FATAL + 1;

    static void Observe(void* user, int level, const char* message) {
        auto* self = static_cast<ConsoleLog*>(user);
        if (level < self->level || !message) return;
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::lock_guard<std::mutex> guard(self->lock);
        std::fprintf(stderr, "log %d %s\n", level, text.c_str());
        std::fflush(stderr);
    }
};

struct Options {
    long logLevel = -1;
    std::string ip;
    long port = 0;
    long bufferMs = 300;
    long nack = 0;
    long freeze = 1;
    std::string record;
    double seconds = 0;
    std::string frames;
};

int Fail(const std::string& reason) {
    std::fprintf(stderr, "kvrecv: %s\n", reason.c_str());
    return 1;
}

const char* const kUsage =
    "usage: kvrecv --ip ADDR --port P [--buffer-ms N] [--nack 0|1] [--freeze 0|1] [--record FILE.ts] "
    "[--seconds S] [--frames FILE] [--log LEVEL]";

bool ParseLong(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// An empty result means success; otherwise the reason.
std::string ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return kUsage;
        if (i + 1 >= argc) return "option " + a + " needs a value (" + kUsage + ")";
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--ip") o->ip = v;
        else if (a == "--port") ok = ParseLong(v, 1, 65532, &o->port);
        else if (a == "--buffer-ms") ok = ParseLong(v, 0, 60000, &o->bufferMs);
        else if (a == "--nack") ok = ParseLong(v, 0, 1, &o->nack);
        else if (a == "--freeze") ok = ParseLong(v, 0, 1, &o->freeze);
        else if (a == "--log") ok = ParseLong(v, KV_LOG_LEVEL_TRACE, KV_LOG_LEVEL_FATAL, &o->logLevel);
        else if (a == "--record") o->record = v;
        else if (a == "--frames") o->frames = v;
        else if (a == "--seconds") {
            char* end = nullptr;
            o->seconds = std::strtod(v, &end);
            ok = end != v && *end == '\0' && o->seconds >= 0 && o->seconds < 1e7;
        } else {
            return "unknown option " + a + " (" + kUsage + ")";
        }
        if (!ok) return "invalid value '" + std::string(v) + "' for " + a;
    }
    if (o->ip.empty()) return "--ip ADDR is required";
    if (o->port == 0) return "--port P is required (1..65532; the link uses P, P + 2 and P + 3)";
    return {};
}

double Ratio(uint64_t part, uint64_t whole) { return whole ? static_cast<double>(part) / whole : 0.0; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

std::string HistogramJson(const kvrecv::DurationHistogram& h) {
    return Format("{\"samples\":%" PRIu64 ",\"median\":%.3f,\"p99\":%.3f,\"mean\":%.3f,\"max\":%.3f}", h.Count(),
                  h.QuantileMs(0.5), h.QuantileMs(0.99), h.MeanMs(), h.MaxMs());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string problem = ParseOptions(argc, argv, &o);
    if (!problem.empty()) return Fail(problem);

    CKvLog::Startup();
    // A reader that goes away must not kill the receiver; writes just fail.
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken synchronously below; block them before the
    // link starts its threads so that none of those receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::FILE* frames = nullptr;
    if (!o.frames.empty()) {
        frames = std::fopen(o.frames.c_str(), "wb");
        if (!frames) return Fail("cannot write " + o.frames + ": " + std::strerror(errno));
    }

    int status = 0;
    {
        Receiver rx(static_cast<int>(o.freeze), frames);
        StartupErrors errors;
        KvLogSetObserver(&StartupErrors::Observe, &errors);
        const bool created = rx.Create(o.ip.c_str(), static_cast<uint16_t>(o.port), static_cast<uint32_t>(o.bufferMs),
                                       static_cast<int>(o.nack));
        KvLogSetObserver(nullptr, nullptr);
        if (!created) {
            const std::string why = errors.First();
            status = Fail("cannot open the receive link on " + o.ip + ":" + std::to_string(o.port) +
                          (why.empty() ? std::string() : ": " + why));
        } else if (!o.record.empty() && !rx.StartDownRecord(o.record.c_str())) {
            status = Fail("cannot record to " + o.record);
        }
        if (status != 0) {
            rx.Close();
            if (frames) std::fclose(frames);
            return status;
        }
        std::fprintf(stderr,
                     "kvrecv: receiving on %s: audio port %ld, video port %ld, request port %ld; buffer %ld ms, "
                     "nack %ld, freeze %ld\n",
                     o.ip.c_str(), o.port, o.port + 2, o.port + 3, o.bufferMs, o.nack, o.freeze);
        ConsoleLog console;
        if (o.logLevel >= 0) {
            console.level = static_cast<int>(o.logLevel);
            KvLogSetObserver(&ConsoleLog::Observe, &console);
        }

        // Wait for the end of the run time or a stop signal.
        const uint32_t startMs = Kv_GetTickCount();
        const uint64_t runMs = static_cast<uint64_t>(o.seconds * 1000.0);
        const char* stoppedBy = "time";
        for (;;) {
            uint64_t waitMs = 200;
            if (runMs > 0) {
                const uint64_t elapsed = Kv_GetTickCount() - startMs;
                if (elapsed >= runMs) break;
                if (runMs - elapsed < waitMs) waitMs = runMs - elapsed;
            }
            timespec wait{static_cast<time_t>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000000)};
            const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) {
                stoppedBy = sig == SIGINT ? "SIGINT" : "SIGTERM";
                break;
            }
        }
        const double elapsedS = (Kv_GetTickCount() - startMs) / 1000.0;

        // The application's order: recording first, then the link.
        if (!o.record.empty()) rx.StopDownRecord();
        float lossPct[4] = {};
        rx.GetTransStats(&lossPct[0], &lossPct[1], &lossPct[2], &lossPct[3]);
        const int reportRtt = rx.Terminal().Avcom().VideoChannel().RttMs();
        rx.Close();
        KvLogSetObserver(nullptr, nullptr);

        // Link figures (kept by the channels until their next Create).
        CKvAVCommn& avcom = rx.Terminal().Avcom();
        CKvRTPSliceCommn& video = avcom.VideoChannel();
        CKvRTPSliceCommn& audio = avcom.AudioChannel();
        uint64_t vQosOut = 0, vQosAll = 0, aQosOut = 0, aQosAll = 0, vFecOut = 0, vFecAll = 0, aFecOut = 0,
                 aFecAll = 0;
        video.GetPacketCounts(&vQosOut, &vQosAll);
        audio.GetPacketCounts(&aQosOut, &aQosAll);
        video.FecDecode_Statistics(&vFecOut, &vFecAll);
        audio.FecDecode_Statistics(&aFecOut, &aFecAll);
        const CMediaProcess::Stats& s = rx.GetStats();

        std::string json = "{";
        json += Format("\"access_units\":%" PRIu64 ",\"damaged\":%" PRIu64 ",\"key\":%" PRIu64, rx.Units(),
                       rx.Damaged(), rx.Keys());
        json += Format(",\"decoded_pictures\":%" PRIu64 ",\"frozen\":%" PRIu64 ",\"decode_failed\":%" PRIu64,
                       s.videoDecoded.load(), s.videoFrozen.load(), s.videoDecodeFailed.load());
        json += Format(",\"audio_frames\":%" PRIu64 ",\"pcm_bytes\":%" PRIu64 ",\"pcm_blocks\":%" PRIu64
                       ",\"pcm_dropped\":%" PRIu64 ",\"audio_decode_failed\":%" PRIu64,
                       s.audioFrames.load(), rx.PcmBytes(), s.pcmBlocks.load(), s.pcmDropped.load(),
                       s.audioDecodeFailed.load());
        json += Format(",\"invalid_channel\":%" PRIu64, s.invalidChannel.load());
        json += Format(",\"datagrams\":{\"audio\":%" PRIu64 ",\"video\":%" PRIu64 ",\"video_nack\":%" PRIu64 "}",
                       rx.Datagrams(KV_UDP_AUDIO), rx.Datagrams(KV_UDP_VIDEO), rx.Datagrams(KV_UDP_VIDEO_NACK));
        json += Format(",\"fec_rebuilt\":%" PRIu64 ",\"fec_rebuilt_video\":%" PRIu64 ",\"fec_rebuilt_audio\":%" PRIu64,
                       video.PacketsRebuilt() + audio.PacketsRebuilt(), video.PacketsRebuilt(),
                       audio.PacketsRebuilt());
        json += Format(",\"nack_requested\":%u,\"nack_received\":%u,\"request_records_sent\":%" PRIu64
                       ",\"key_frame_requests\":%" PRIu64,
                       video.GetRequested(), video.GetRequestSuccesses(), avcom.RequestRecordsSent(),
                       avcom.KeyFrameRequestsMade());
        json += Format(",\"loss_before_fec\":{\"video\":%.6f,\"audio\":%.6f}", 1.0 - Ratio(vQosOut, vQosAll),
                       1.0 - Ratio(aQosOut, aQosAll));
        json += Format(",\"loss_after_fec\":{\"video\":%.6f,\"audio\":%.6f}", 1.0 - Ratio(vFecOut, vFecAll),
                       1.0 - Ratio(aFecOut, aFecAll));
        json += Format(",\"loss_pct\":{\"video_peer\":%.1f,\"video_own\":%.1f,\"audio_peer\":%.1f,\"audio_own\":%.1f}",
                       lossPct[0], lossPct[1], lossPct[2], lossPct[3]);
        json += Format(",\"rtt_ms\":{\"report\":%d,\"nack\":%d}", reportRtt, video.GetMeasuredRttMs());
        json += ",\"latency_ms\":" + HistogramJson(rx.Latency());
        json += Format(",\"latency_unmatched\":%" PRIu64, rx.LatencyUnmatched());
        json += ",\"decode_ms\":" + HistogramJson(rx.DecodeTime());
        json += Format(",\"pool_missing_at_close\":{\"audio\":%u,\"video\":%u,\"video_nack\":%u}",
                       audio.PoolBuffersMissingAtClose(), video.PoolBuffersMissingAtClose(),
                       avcom.VideoNackChannel().PoolBuffersMissingAtClose());
        json += Format(",\"strays\":{\"audio\":%" PRIu64 ",\"video\":%" PRIu64 "}", audio.GetStrays(),
                       video.GetStrays());
        json += Format(",\"units_refused\":%" PRIu64 ",\"frame_write_errors\":%" PRIu64, rx.Terminal().UnitsRefused(),
                       rx.FrameWriteErrors());
        json += Format(",\"seconds\":%.3f,\"stopped_by\":\"%s\"}", elapsedS, stoppedBy);
        PrintText(json);
    }
    if (frames && std::fclose(frames) != 0) return Fail("cannot finish " + o.frames);
    return 0;
}

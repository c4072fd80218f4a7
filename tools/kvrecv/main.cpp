// kvrecv: the diagnostic receiver. It opens the UDP receive link exactly as
// the application does (a media process with its terminal) and prints what
// arrives, one line per event, each flushed at once:
//
//   kvrecv --ip ADDR --port P [--buffer-ms N|auto] [--nack 0|1] [--freeze 0|1]
//          [--record FILE.ts] [--seconds S] [--frames FILE] [--stats]
//
//   au <pts_ms> <len> <crc32> <damaged> <key>                 every access unit the link hands over
//   video <channel> <pts_ms> <width> <height> <crc32-of-I420> every decoded picture
//   audio <channel> <pts_ms> <bytes>                          every PCM block
//   stats framesReceived=... ...                              with --stats, once a second
//   {"access_units":...}                                      totals, once, at exit
//
// crc32 is the standard CRC-32 (as zlib computes it) in 8 lowercase hex
// digits. Defaults: buffer 300 ms, NACK off, freeze on loss on (a fixed
// reference for the transport's figures; castreceiver's own defaults are
// an adaptive buffer with NACK on: --buffer-ms auto --nack 1). --frames
// appends every decoded picture as raw I420 to FILE; --record writes
// channel 0 to a transport-stream file. The
// program runs until --seconds have passed (0 or none: until stopped) or
// SIGINT/SIGTERM arrives; it never reads standard input. A start-up failure
// exits with status 1 and one line on stderr saying why.
//
// Latency: for every decoded picture, the time from the arrival of the last
// datagram carrying a piece of its frame (as the socket thread took it) to
// the moment the picture is handed on; decode time: from the access unit
// entering the media process to that same moment. Run with --buffer-ms 0 to
// measure the path without the jitter buffer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "KvClock.h"
#include "KvLog.h"
#include "KvRecvCore.h"
#include "KvToolOptions.h"
#include "KvToolPrint.h"
#include "MirrorStats.h"

namespace {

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
    long bufferMs = 300;  // or -1: adaptive
    bool stats = false;
    long catchUp = 0;
    long nack = 0;
    long freeze = 1;
    std::string record;
    bool append = false;
    double seconds = 0;
    std::string frames;
};

int Fail(const std::string& reason) { return kvtool::Fail("kvrecv", reason); }

const char* const kUsage =
    "usage: kvrecv --ip ADDR --port P [--buffer-ms N|auto] [--nack 0|1] [--freeze 0|1] [--record FILE.ts] "
    "[--seconds S] [--frames FILE] [--log LEVEL] [--stats] [--catch-up 0|1]";

const char* const kHelpText =
    "usage: kvrecv --ip ADDR --port P [options]\n"
    "Opens the receive link as castreceiver does and prints what arrives.\n"
    "\n"
    "  --ip ADDR          local IPv4 address to listen on (required)\n"
    "  --port P           media port: audio P, video P+2, requests P+3; 1..65532 (required)\n"
    "  --buffer-ms N|auto jitter buffer in ms, 0 switches it off, auto sizes it from what the\n"
    "                     link measures (default 300)\n"
    "  --nack 0|1         retransmission requests for video (default 0)\n"
    "  --freeze 0|1       keep the last good picture until an intact key frame (default 1)\n"
    "  --record FILE.ts   record channel 0 into a new transport-stream file (default none)\n"
    "  --append           let --record add to an existing file instead of refusing it\n"
    "  --seconds S        run time, 0 runs until SIGINT or SIGTERM (default 0)\n"
    "  --frames FILE      write every decoded picture as raw I420 (default none)\n"
    "  --catch-up 0|1     drop frames to stay live when decoding falls behind, as castreceiver\n"
    "                     does (default 0: every frame is decoded)\n"
    "  --stats            print a line of figures every second (frames, drops, the buffer's\n"
    "                     hold and jitter, round trip, asks, FEC repairs)\n"
    "  --log LEVEL        print log messages from LEVEL on to standard error: trace, debug,\n"
    "                     info, warn, error, alarm, fatal or 0..6 (default off)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Options take their value as --opt VALUE or --opt=VALUE.\n"
    "\n"
    "Exit status: 0 after a normal end, 1 when the start failed or an option was wrong.";

// An empty result means success; otherwise the reason.
std::string ParseOptions(int argc, char** argv, Options* o) {
    kvtool::OptionParser p;
    p.Text("--ip", &o->ip);
    p.Integer("--port", 1, 65532, &o->port);
    p.Value("--buffer-ms", [o](const char* v) -> std::string {
        if (std::string_view(v) == "auto") {
            o->bufferMs = -1;
            return {};
        }
        if (kvtool::ParseLong(v, 0, 60000, &o->bufferMs)) return {};
        return "invalid value '" + std::string(v) + "' for --buffer-ms: 0..60000 or auto";
    });
    p.Flag("--stats", &o->stats);
    p.Integer("--catch-up", 0, 1, &o->catchUp);
    p.Integer("--nack", 0, 1, &o->nack);
    p.Integer("--freeze", 0, 1, &o->freeze);
    p.Value("--log", [o](const char* v) -> std::string {
        if (kvtool::ParseLogLevel(v, &o->logLevel)) return {};
        return "invalid value '" + std::string(v) + "' for --log: trace, debug, info, warn, error, alarm, fatal or 0..6";
    });
    p.Text("--record", &o->record);
    p.Flag("--append", &o->append);
    p.Text("--frames", &o->frames);
    p.Number("--seconds", 0, 1e7, &o->seconds);
    const std::string problem = p.Parse(argc, argv);
    if (problem == kvtool::kHelp || problem == kvtool::kVersion) return problem;
    if (problem.rfind("unknown option", 0) == 0 || problem.find("needs a value") != std::string::npos)
        return problem + " (" + kUsage + ")";
    if (!problem.empty()) return problem;
    if (o->ip.empty()) return "--ip ADDR is required";
    if (o->port == 0) return "--port P is required (1..65532; the link uses P, P + 2 and P + 3)";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string problem = ParseOptions(argc, argv, &o);
    if (problem == kvtool::kHelp) {
        std::puts(kHelpText);
        return 0;
    }
    if (problem == kvtool::kVersion) return kvtool::PrintVersion("kvrecv");
    if (!problem.empty()) return Fail(problem);
    // Two recordings in one file make a broken stream: an existing file is
    // added to only with --append. Opening it here gives the system's reason
    // for a file or directory that cannot be written.
    if (!o.record.empty()) {
        const int fd = open(o.record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_EXCL), 0644);
        if (fd < 0) {
            const int err = errno;
            return Fail("cannot record to " + o.record + ": " + std::strerror(err) +
                        (err == EEXIST ? " (--append adds to it)" : ""));
        }
        close(fd);
    }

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
        kvrecv::Receiver rx(static_cast<int>(o.freeze), frames,
                            [](std::string_view line) { kvtool::PrintText(line); });
        const uint32_t jitterMs = o.bufferMs < 0 ? KV_JITTER_AUTO : static_cast<uint32_t>(o.bufferMs);
        rx.Terminal().SetCatchUp(o.catchUp != 0);
        const bool created = rx.Create(o.ip.c_str(), static_cast<uint16_t>(o.port), jitterMs, static_cast<int>(o.nack));
        if (!created) {
            const KvFailure& why = rx.LastFailure();
            status = Fail("cannot open the receive link on " + o.ip + ":" + std::to_string(o.port) +
                          (why.Empty() ? std::string() : std::string(": ") + why.text));
        } else if (!o.record.empty() && !rx.StartDownRecord(o.record.c_str())) {
            status = Fail("cannot record to " + o.record);
        }
        if (status != 0) {
            rx.Close();
            if (frames) std::fclose(frames);
            return status;
        }
        std::fprintf(stderr,
                     "kvrecv: receiving on %s: audio port %ld, video port %ld, request port %ld; buffer %s, "
                     "nack %ld, freeze %ld\n",
                     o.ip.c_str(), o.port, o.port + 2, o.port + 3,
                     o.bufferMs < 0 ? "auto" : (std::to_string(o.bufferMs) + " ms").c_str(), o.nack, o.freeze);
        ConsoleLog console;
        if (o.logLevel >= 0) {
            console.level = static_cast<int>(o.logLevel);
            KvLogSetObserver(&ConsoleLog::Observe, &console);
        }

        // Wait for the end of the run time or a stop signal.
        const uint32_t startMs = Kv_GetTickCount();
        const uint64_t runMs = static_cast<uint64_t>(o.seconds * 1000.0);
        const char* stoppedBy = "time";
        KvMirrorStats stats;
        uint32_t nextStatsMs = startMs + 1000;
        for (;;) {
            if (o.stats && static_cast<int32_t>(Kv_GetTickCount() - nextStatsMs) >= 0) {
                nextStatsMs += 1000;
                kvtool::PrintText(stats.Line(rx, KvPresentFigures{}));
            }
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
        const kvrecv::Receiver::OpenFigures open = rx.ReadOpenFigures();
        rx.Close();
        KvLogSetObserver(nullptr, nullptr);
        kvtool::PrintText(rx.TotalsJson(open, elapsedS, stoppedBy));
    }
    if (frames && std::fclose(frames) != 0) return Fail("cannot finish " + o.frames);
    return 0;
}

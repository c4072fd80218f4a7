// castsend: streams H.264 video and AAC audio to a receiver over the UDP
// mirror link, speaking what a phone speaks (CKvAVSender): video slices on
// the media port + 2, audio on the media port, reports on three sockets,
// retransmissions from its store, key-frame requests answered with an IDR
// picture when it encodes live.
//
//   castsend (--to HOST:PORT | --renderer URL --token T | --discover --token T)
//            (--input FILE | --testsrc WxH@FPS) [--seconds S]
//            [--bitrate KBPS] [--key-interval S] [--fec-ratio R] [--fec-group G] [--no-audio]
//            [--loss PCT] [--burst N] [--reorder PCT] [--dup PCT]
//            [--jitter-ms J] [--seed N] [--clean-start N] [--manifest FILE]
//            [--av-marks S]
//
// --renderer (the receiver's description URL) or --discover (SSDP search, the
// first MediaRenderer to answer within 3 s) make castsend act as a phone:
// it pairs with the access token, asks the receiver for its media port,
// pushes the mirror item with a notification port of its own, waits for
// "eventMirrorStart" and streams. "eventStopByUser" from the receiver ends
// the stream (exit 0); an interrupt or the end of the media sends Stop.
//
// Units are sent when due by their time stamps, read from the process
// clock. The impairment options act on this sender's own datagrams (loss in
// runs of up to --burst, duplication, reordering) after the first
// --clean-start datagrams; --jitter-ms delays each unit by a seeded 0..J ms
// without changing their order. After the last unit the sender stays one
// second to answer the receiver's last retransmission requests.
//
// Output, one line each as it happens: in phone mode "renderer URL",
// "paired IP", "media-port N", "mirror-start" and at the end either
// "stopped-by-receiver" or "stop-sent"; a start line, "idr-request N" for
// every key-frame request, "progress ..." once a second, and a JSON line of
// totals at the end. --manifest writes "au <pts_ms> <len> <crc32> <sent_us>"
// for every access unit sent (crc32 as 8 lowercase hex digits; sent_us the
// CLOCK_MONOTONIC time in microseconds just before its first datagram left,
// for latency figures against a screen probe on the same machine).
//
// The generated picture carries an index strip along its top (KvIndexStrip.h);
// --av-marks S flashes its flash area and beeps instead of the tone at every
// multiple of S seconds of media time.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <time.h>

extern "C" {
#include <libavutil/log.h>
}

#include "CastSource.h"
#include "KvAVSender.h"
#include "KvClock.h"
#include "KvRtpBlock.h"
#include "KvToolOptions.h"
#include "KvToolPrint.h"
#include "PhoneControl.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_stoppedByReceiver{false};
void OnSignal(int) {
    g_interrupted.store(true);
    g_stop.store(true);
}

constexpr int kDiscoverMs = 3000;
constexpr int kControlMs = 5000;      // one control action or description fetch
constexpr int kMirrorStartMs = 5000;  // the receiver's "eventMirrorStart" after the push

using kvtool::PrintLine;

int Fail(const std::string& reason) { return kvtool::Fail("castsend", reason); }

struct Options {
    std::string host;
    int port = 0;
    std::string input;
    int width = 0, height = 0, fps = 0;
    double seconds = 0;  // 0: the whole file, or until stopped
    int bitrateKbps = 4000;
    int keyIntervalS = 2;
    int fecRatio = 30;
    int fecGroup = 28;
    bool audio = true;
    double lossPct = 0, reorderPct = 0, dupPct = 0;
    int burst = 1;
    int jitterMs = 0;
    uint32_t seed = 1;
    uint32_t cleanStart = 0;
    std::string manifest;
    uint32_t markPeriodMs = 0;  // --av-marks; 0: none
    std::string rendererUrl;  // phone mode: the receiver's description
    bool discover = false;    // phone mode: find the receiver by SSDP
    std::string token;
};

const char kUsage[] =
    "usage: castsend (--to HOST:PORT | --renderer URL --token T | --discover --token T)\n"
    "                (--input FILE | --testsrc WxH@FPS) [--seconds S] [--bitrate KBPS] [--key-interval S]\n"
    "                [--fec-ratio R] [--fec-group G] [--no-audio] [--loss PCT] [--burst N] [--reorder PCT]\n"
    "                [--dup PCT] [--jitter-ms J] [--seed N] [--clean-start N] [--manifest FILE] [--av-marks S]";

const char* const kHelpText =
    "\n"
    "Casts a file or a generated picture to a receiver as a phone does.\n"
    "\n"
    "  --to HOST:PORT       the receiver's IPv4 address and media port P (audio P, video P+2, requests P+3)\n"
    "  --renderer URL       phone mode: the receiver's description URL, as castreceiver prints it\n"
    "  --discover           phone mode: find the receiver by an SSDP search (first answer within 3 s)\n"
    "  --token T            phone mode: the receiver's access token (token= of its pairing URL)\n"
    "  --input FILE         a file with H.264 video and any audio\n"
    "  --testsrc WxH@FPS    a generated moving picture and a 440 Hz tone, encoded live; along its top\n"
    "                       a strip of black and white cells carries the picture's index for screenprobe\n"
    "  --seconds S          media time to send, 0 = the whole file or until stopped (default 0)\n"
    "  --bitrate KBPS       kbit/s of the generated video, 100..100000 (default 4000)\n"
    "  --key-interval S     seconds between key frames of the generated video, 1..60 (default 2);\n"
    "                       a receiver's key-frame request brings one sooner\n"
    "  --fec-ratio R        FEC redundancy in percent, 0 (off) or 10..100 (default 30)\n"
    "  --fec-group G        FEC group size, 8..76 (default 28)\n"
    "  --no-audio           video only\n"
    "  --loss PCT           percent chance that a loss run starts at a datagram (default 0)\n"
    "  --burst N            longest loss run, 1..1000 datagrams (default 1)\n"
    "  --reorder PCT        percent of datagrams held back behind the next one (default 0)\n"
    "  --dup PCT            percent of datagrams sent twice (default 0)\n"
    "  --jitter-ms J        each unit sent up to J ms late, order kept (default 0)\n"
    "  --seed N             seed of the impairments (default 1)\n"
    "  --clean-start N      datagrams sent untouched before the impairments begin (default 0)\n"
    "  --manifest FILE      write 'au <pts_ms> <len> <crc32> <sent_us>' for every access unit sent\n"
    "                       (sent_us: CLOCK_MONOTONIC microseconds just before its first datagram)\n"
    "  --av-marks S         with --testsrc: at every multiple of S seconds of media time the strip's\n"
    "                       flash area turns white and a 2 kHz beep replaces the tone, both for 100 ms;\n"
    "                       S is whole in 10 ms and in picture periods (default 0 = no marks)\n"
    "  -h, --help           this text\n"
    "  --version            the version\n"
    "Options take their value as --opt VALUE or --opt=VALUE.\n"
    "\n"
    "Exit status: 0 at the end of the media or when the receiver stopped the mirror, 1 when the start\n"
    "failed or an option was wrong (one line on standard error).";

// Parses the command line; an empty result means success, kvtool::kHelp a
// request for the usage.
std::string ParseOptions(int argc, char** argv, Options* o) {
    long bitrate = o->bitrateKbps, keyInterval = o->keyIntervalS, fecRatio = o->fecRatio, fecGroup = o->fecGroup, burst = o->burst,
         jitter = o->jitterMs, seed = o->seed, cleanStart = o->cleanStart;
    bool noAudio = false;
    kvtool::OptionParser p;
    p.Value("--to", [o](const char* v) -> std::string {
        const char* colon = std::strrchr(v, ':');
        long port = 0;
        in_addr addr{};
        if (!colon || !kvtool::ParseLong(colon + 1, 1, 65532, &port)) return "--to needs HOST:PORT with a port of 1..65532";
        o->host.assign(v, static_cast<size_t>(colon - v));
        if (inet_pton(AF_INET, o->host.c_str(), &addr) != 1) return "--to needs an IPv4 address, not " + o->host;
        o->port = static_cast<int>(port);
        return {};
    });
    p.Text("--input", &o->input);
    p.Value("--testsrc", [o](const char* v) -> std::string {
        int w = 0, h = 0, f = 0;
        char tail = 0;
        if (std::sscanf(v, "%dx%d@%d%c", &w, &h, &f, &tail) != 3 || w < 64 || h < 64 || w > 4096 || h > 2304 ||
            (w | h) & 1 || f < 1 || f > 120)
            return "--testsrc needs WxH@FPS with even sizes of 64..4096 x 64..2304 and 1..120 fps";
        o->width = w;
        o->height = h;
        o->fps = f;
        return {};
    });
    p.Number("--seconds", 0, 86400, &o->seconds, "--seconds needs 0..86400");
    p.Integer("--bitrate", 100, 100000, &bitrate, "--bitrate needs 100..100000 kbit/s");
    p.Integer("--key-interval", 1, 60, &keyInterval, "--key-interval needs 1..60 seconds");
    p.Value("--fec-ratio", [&fecRatio](const char* v) -> std::string {
        if (!kvtool::ParseLong(v, 0, 100, &fecRatio) || (fecRatio > 0 && fecRatio < 10))
            return "--fec-ratio needs 0 (off) or 10..100";
        return {};
    });
    p.Integer("--fec-group", 8, 76, &fecGroup, "--fec-group needs 8..76");
    p.Flag("--no-audio", &noAudio);
    p.Number("--loss", 0, 100, &o->lossPct, "--loss needs 0..100");
    p.Integer("--burst", 1, 1000, &burst, "--burst needs 1..1000");
    p.Number("--reorder", 0, 100, &o->reorderPct, "--reorder needs 0..100");
    p.Number("--dup", 0, 100, &o->dupPct, "--dup needs 0..100");
    p.Integer("--jitter-ms", 0, 10000, &jitter, "--jitter-ms needs 0..10000");
    p.Integer("--seed", 0, 0xFFFFFFFFL, &seed, "--seed needs 0..4294967295");
    p.Integer("--clean-start", 0, 100000000, &cleanStart, "--clean-start needs 0..100000000");
    p.Text("--manifest", &o->manifest);
    double marks = 0;
    p.Number("--av-marks", 0, 3600, &marks, "--av-marks needs 0..3600 seconds");
    p.Value("--renderer", [o](const char* v) -> std::string {
        phone::HttpUrl url;
        if (!phone::ParseHttpUrl(v, &url)) return "--renderer needs http://A.B.C.D:PORT/description.xml";
        o->rendererUrl = v;
        return {};
    });
    p.Flag("--discover", &o->discover);
    p.Value("--token", [o](const char* v) -> std::string {
        const std::string_view t(v);
        if (t.empty() || t.size() > 64 ||
            !std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return "--token needs the letters and digits of the receiver's access token";
        o->token = v;
        return {};
    });
    std::string problem = p.Parse(argc, argv);
    if (!problem.empty()) return problem;
    o->bitrateKbps = static_cast<int>(bitrate);
    o->keyIntervalS = static_cast<int>(keyInterval);
    o->fecRatio = static_cast<int>(fecRatio);
    o->fecGroup = static_cast<int>(fecGroup);
    o->audio = !noAudio;
    o->burst = static_cast<int>(burst);
    o->jitterMs = static_cast<int>(jitter);
    o->seed = static_cast<uint32_t>(seed);
    o->cleanStart = static_cast<uint32_t>(cleanStart);
    const int targets = (o->host.empty() ? 0 : 1) + (o->rendererUrl.empty() ? 0 : 1) + (o->discover ? 1 : 0);
    if (targets != 1) return "give exactly one of --to HOST:PORT, --renderer URL and --discover";
    if (o->host.empty() && o->token.empty()) return "--renderer and --discover need --token T";
    if (o->input.empty() == (o->fps == 0)) return "give exactly one of --input FILE and --testsrc WxH@FPS";
    if (marks > 0) {
        // Both media start a mark on a whole sample and a whole picture:
        // 10 ms is 441 samples, and the period holds whole picture periods.
        const long ms = std::lround(marks * 1000.0);
        if (o->fps == 0) return "--av-marks needs --testsrc";
        if (std::fabs(marks * 1000.0 - static_cast<double>(ms)) > 1e-6 || ms % 10 != 0 || ms < 200 ||
            (ms * o->fps) % 1000 != 0)
            return "--av-marks needs at least 0.2 s, whole in 10 ms and in picture periods of the --testsrc rate";
        o->markPeriodMs = static_cast<uint32_t>(ms);
    }
    return "";
}

struct KeyRequests {
    CastSource* source = nullptr;
    std::atomic<uint64_t> count{0};
};

void OnKeyFrameRequest(void* user) {
    auto* k = static_cast<KeyRequests*>(user);
    const uint64_t n = k->count.fetch_add(1) + 1;
    if (k->source) k->source->RequestKeyFrame();
    PrintLine("idr-request %" PRIu64, n);
}

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Waits on the process clock until `dueMs`, a little at a time so that a
// stop request is seen at once.
void WaitUntil(kv::Clock& clock, uint32_t dueMs) {
    for (;;) {
        const int32_t left = static_cast<int32_t>(dueMs - clock.NowMs());
        if (left <= 0 || g_stop.load()) return;
        clock.SleepMs(static_cast<uint32_t>(left < 10 ? left : 10));
    }
}

// The phone's side around the stream: pairing, the media port, the mirror
// push and the receiver's notifications.
struct PhoneSession {
    phone::Renderer renderer;
    phone::NotificationListener listener;
    std::thread watcher;
    std::atomic<bool> done{false};

    ~PhoneSession() {
        done.store(true);
        if (watcher.joinable()) watcher.join();
    }
};

// Finds and pairs with the receiver and starts its mirror; points `o` at its
// media port. Empty on success, else the reason.
std::string StartPhone(Options* o, PhoneSession* s) {
    std::string location = o->rendererUrl, error;
    if (o->discover && !phone::DiscoverRenderer(kDiscoverMs, &location, &error)) return error;
    PrintLine("renderer %s", location.c_str());
    if (!phone::ReadRenderer(location, kControlMs, &s->renderer, &error)) return error;
    // The token enables the address the receiver sees us on.
    if (!phone::CallAction(s->renderer, "ConnectionManager", "SetAuthorization", {{"Token", o->token}, {"Enable", "1"}},
                           kControlMs, nullptr, &error))
        return "the receiver refused the token: " + error;
    PrintLine("paired %s", s->renderer.localIp.c_str());
    std::map<std::string, std::string> out;
    if (!phone::CallAction(s->renderer, "GeneralControl", "SetGeneralAction",
                           {{"Action", "Mirror_GetMirrorPort"}, {"Parameter", ""}}, kControlMs, &out, &error))
        return error;
    const std::string answer = out["Parameter"];
    constexpr std::string_view kPrefix = "MirrorPort=";
    long port = 0;
    if (answer.compare(0, kPrefix.size(), kPrefix) != 0 ||
        !kvtool::ParseLong(answer.c_str() + kPrefix.size(), 1, 65532, &port))
        return "the receiver named no media port: \"" + answer + "\"";
    o->host = s->renderer.description.host;
    o->port = static_cast<int>(port);
    PrintLine("media-port %ld", port);

    if (!s->listener.Open(s->renderer.localIp, &error)) return error;
    const std::string uri = s->renderer.localIp + ":" + std::to_string(s->listener.Port());
    if (!phone::CallAction(s->renderer, "AVTransport", "SetAVTransportURI",
                           {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", phone::MirrorMetadata()}},
                           kControlMs, nullptr, &error))
        return error;
    // The receiver tells us while it handles the push; a little later is fine.
    kv::Clock& clock = kv::CurrentClock();
    const uint32_t deadline = clock.NowMs() + kMirrorStartMs;
    for (;;) {
        const int32_t left = static_cast<int32_t>(deadline - clock.NowMs());
        if (g_stop.load()) return "interrupted while waiting for the mirror to start";
        if (left <= 0) return "the receiver did not start the mirror within 5 s";
        if (s->listener.Wait(left < 100 ? left : 100) == "eventMirrorStart") break;
    }
    PrintLine("mirror-start");
    s->watcher = std::thread([s] {
        while (!s->done.load() && !g_stop.load()) {
            if (s->listener.Wait(100) == "eventStopByUser") {
                g_stoppedByReceiver.store(true);
                g_stop.store(true);
            }
        }
    });
    return {};
}

// Ends the phone's session: Stop unless the receiver ended it.
void EndPhone(PhoneSession* s) {
    s->done.store(true);
    if (s->watcher.joinable()) s->watcher.join();
    if (g_stoppedByReceiver.load()) {
        PrintLine("stopped-by-receiver");
        return;
    }
    std::string error;
    if (phone::CallAction(s->renderer, "AVTransport", "Stop", {{"InstanceID", "0"}}, kControlMs, nullptr, &error))
        PrintLine("stop-sent");
    else
        std::fprintf(stderr, "castsend: %s\n", error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string parse = ParseOptions(argc, argv, &o);
    if (parse == kvtool::kHelp) {
        std::puts(kUsage);
        std::puts(kHelpText);
        return 0;
    }
    if (parse == kvtool::kVersion) return kvtool::PrintVersion("castsend");
    if (!parse.empty()) return Fail(parse + " (castsend --help shows the options)");

    av_log_set_level(AV_LOG_ERROR);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<CastSource> source = o.input.empty() ? MakeTestSource(o.width, o.height, o.fps, o.bitrateKbps,
                                                                          o.keyIntervalS, o.audio, o.markPeriodMs)
                                                         : MakeFileSource(o.input, o.audio);
    std::string error;
    if (!source->Open(&error)) return Fail(error);

    std::FILE* manifest = nullptr;
    if (!o.manifest.empty()) {
        manifest = std::fopen(o.manifest.c_str(), "w");
        if (!manifest) return Fail("cannot write " + o.manifest + ": " + std::strerror(errno));
    }

    // Paired and pushed only once the media is ready to go.
    std::unique_ptr<PhoneSession> phoneSession;
    if (o.host.empty()) {
        phoneSession = std::make_unique<PhoneSession>();
        const std::string problem = StartPhone(&o, phoneSession.get());
        if (!problem.empty()) {
            if (manifest) std::fclose(manifest);
            return Fail(problem);
        }
    }

    KeyRequests keys;
    keys.source = source.get();
    CKvAVSender sender;
    sender.SetKeyFrameRequestFunc(&OnKeyFrameRequest, &keys);
    KvSenderOptions so;
    so.peerIp = o.host.c_str();
    so.peerPort = static_cast<uint16_t>(o.port);
    so.fecMethod = 1;
    so.fecRatio = o.fecRatio;
    so.fecGroupSize = o.fecGroup;
    so.impairment.lossPct = o.lossPct;
    so.impairment.burst = o.burst;
    so.impairment.reorderPct = o.reorderPct;
    so.impairment.dupPct = o.dupPct;
    so.impairment.seed = o.seed;
    so.impairment.cleanStart = o.cleanStart;
    if (!sender.Open(so)) {
        if (manifest) std::fclose(manifest);
        return Fail("cannot open the sending link to " + o.host + ":" + std::to_string(o.port));
    }
    PrintLine("sending %s to %s:%d (audio %d, video %d, requests %d) from ports %u/%u/%u, fec %d%% group %d",
              source->Describe().c_str(), o.host.c_str(), o.port, o.port, o.port + 2, o.port + 3,
              sender.LocalPort(KV_UDP_AUDIO), sender.LocalPort(KV_UDP_VIDEO), sender.LocalPort(KV_UDP_VIDEO_NACK),
              o.fecRatio, o.fecGroup);

    kv::Clock& clock = kv::CurrentClock();
    std::mt19937 jitterRandom(o.seed ^ 0x5eedu);
    const uint32_t startMs = clock.NowMs();
    const uint64_t limitMs = static_cast<uint64_t>(o.seconds * 1000.0 + 0.5);
    uint32_t lastSendMs = startMs;
    uint32_t nextProgressMs = startMs + 1000;
    uint64_t videoSent = 0, audioSent = 0, videoBytes = 0, sendFailures = 0;
    uint32_t lastPts = 0;

    CastItem item;
    while (!g_stop.load() && source->Next(&item)) {
        if (limitMs > 0 && item.dueMs >= limitMs) break;
        uint32_t due = startMs + item.dueMs;
        if (o.jitterMs > 0) due += static_cast<uint32_t>(jitterRandom() % static_cast<uint32_t>(o.jitterMs + 1));
        if (static_cast<int32_t>(due - lastSendMs) < 0) due = lastSendMs;  // keep the order
        WaitUntil(clock, due);
        if (g_stop.load()) break;
        lastSendMs = due;
        if (item.video) {
            // A stamp for comparison with a screen probe, not a wait: it is
            // read from CLOCK_MONOTONIC itself, in microseconds.
            const uint64_t sentUs = MonotonicUs();
            if (sender.SendVideoFrame(item.data, item.length, item.ptsMs)) {
                ++videoSent;
                videoBytes += static_cast<uint64_t>(item.length);
                if (manifest)
                    std::fprintf(manifest, "au %u %d %08x %" PRIu64 "\n", item.ptsMs, item.length,
                                 KvBlock_Crc32(item.data, static_cast<size_t>(item.length)), sentUs);
            } else {
                ++sendFailures;
            }
            lastPts = item.ptsMs;
        } else {
            if (sender.SendAudioFrame(item.data, item.length, item.ptsMs)) ++audioSent;
            else ++sendFailures;
        }
        const uint32_t now = clock.NowMs();
        if (static_cast<int32_t>(now - nextProgressMs) >= 0) {
            nextProgressMs += 1000;
            const auto& s = sender.GetStats();
            PrintLine("progress pts %u video %" PRIu64 " audio %" PRIu64 " datagrams %" PRIu64 " retransmitted %" PRIu64
                      " dropped %" PRIu64,
                      lastPts, videoSent, audioSent, s.datagrams.load(), s.retransmitted.load(), s.dropped.load());
        }
    }
    if (manifest) std::fclose(manifest);

    // Requests that arrive after the last unit are served from the store as
    // the video channel sends; its reports keep it sending for a second. They
    // go every 5 ms, so that a resent packet comes back within the
    // receiver's wait for it (about 16 ms on loopback) as it does while media
    // flows. Reports on the audio channel let the receiver hand on the audio
    // packets it holds behind a last loss.
    if (!g_stop.load()) {
        const uint32_t drainEnd = clock.NowMs() + 1000;
        while (!g_stop.load() && static_cast<int32_t>(drainEnd - clock.NowMs()) > 0) {
            sender.Avcom().VideoChannel().SendReport();
            sender.Avcom().AudioChannel().SendReport();
            clock.SleepMs(5);
        }
    }
    sender.Close();
    if (phoneSession) EndPhone(phoneSession.get());

    const auto& s = sender.GetStats();
    const auto& ss = source->Stats();
    PrintLine("{\"video_frames\":%" PRIu64 ",\"video_bytes\":%" PRIu64 ",\"audio_frames\":%" PRIu64
              ",\"datagrams\":%" PRIu64 ",\"parity\":%" PRIu64 ",\"retransmitted\":%" PRIu64 ",\"dropped\":%" PRIu64
              ",\"duplicated\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"received\":%" PRIu64
              ",\"key_requests\":%" PRIu64 ",\"idr_forced\":%" PRIu64 ",\"send_failures\":%" PRIu64
              ",\"too_large\":%" PRIu64 ",\"queue_full\":%" PRIu64 ",\"read_errors\":%" PRIu64
              ",\"seconds\":%.3f,\"stopped\":%s}",
              videoSent, videoBytes, audioSent, s.datagrams.load(), s.parity.load(), s.retransmitted.load(),
              s.dropped.load(), s.duplicated.load(), s.reordered.load(), s.received.load(), keys.count.load(),
              ss.idrForced, sendFailures, ss.videoTooLarge + ss.audioTooLarge, ss.queueFull, ss.readErrors,
              static_cast<double>(clock.NowMs() - startMs) / 1000.0, g_stop.load() ? "true" : "false");
    return 0;
}

// castreceiver: the screen-casting receiver.
//
//   castreceiver [--headless] [--ip ADDR] [--config FILE] [--seconds S]
//                [--show-mirror] [--runtime-dir DIR] [--record DIR] [--name NAME]
//                [--port P] [--fullscreen | --windowed] [--buffer auto|MS] [--stats]
//
// --headless runs without windows (also the default when there is no
// display); --ip takes this address instead of learning the outbound one;
// --config reads the settings from FILE instead of the INI beside the
// program; --seconds stops the receiver after S seconds; --show-mirror shows
// the mirror window from the start; --runtime-dir is where the QR image goes;
// --record records every mirror session into DIR; --name replaces the
// numbered friendly name; --port fixes the media ports; --fullscreen and
// --windowed choose how the main window starts (default: maximised, or the
// settings' WindowMode); --buffer sets the jitter buffer (auto sizes it from
// what the link measures); --stats prints a line of mirror figures every
// second. --help lists them all, --version prints the version.
// SIGINT and SIGTERM stop it cleanly. Standard output gets one item a line:
// the description URL, the pairing URL, the letter code, the network and
// device names, the media port, "ready" when it runs and "stopped" at the end.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "AppSettings.h"
#include "KvToolOptions.h"
#include "KvToolPrint.h"
#include "TolvanDlg.h"

namespace {

const char kUsage[] =
    "usage: castreceiver [--headless] [--ip ADDR] [--config FILE] [--seconds S] [--show-mirror] "
    "[--runtime-dir DIR] [--record DIR] [--name NAME] [--port P] [--fullscreen | --windowed] "
    "[--buffer auto|MS] [--stats]";

const char kHelpText[] =
    "\n"
    "Shows the screen of a phone or another computer cast to it over the local network.\n"
    "\n"
    "  --headless         no windows; pairing data on standard output (default: windows when\n"
    "                     there is a display)\n"
    "  --ip ADDR          this IPv4 address (default: the one the system reaches the internet from)\n"
    "  --config FILE      read the settings from FILE first (default: the search order below)\n"
    "  --seconds S        stop after S seconds (default 0: until closed or signalled)\n"
    "  --show-mirror      show the mirror window from the start\n"
    "  --runtime-dir DIR  where qrcode.bmp goes (default $XDG_RUNTIME_DIR/castreceiver)\n"
    "  --record DIR       record every mirror session into DIR (default: as CaptureDownStream says,\n"
    "                     into $XDG_VIDEOS_DIR/castreceiver when installed)\n"
    "  --name NAME        the friendly name controllers see (default: a numbered one)\n"
    "  --port P           media ports P, P+2, P+3 (UDP), for firewalls (default: the first free\n"
    "                     ones above the UPnP server port)\n"
    "  --fullscreen       start the main window full screen, over panels and other windows\n"
    "  --windowed         start the main window as a normal window, half the screen's size\n"
    "                     (default for both: maximised, or as WindowMode says)\n"
    "  --buffer auto|MS   jitter buffer: auto sizes it from what the link measures, or a fixed\n"
    "                     hold in ms, 0..1000 (default: as BufferTime says)\n"
    "  --stats            print a line of mirror figures every second (frames received, shown,\n"
    "                     dropped, the buffer's hold and jitter, round trip, asks, FEC repairs)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "Options take their value as --opt VALUE or --opt=VALUE and override the settings file.\n"
    "\n"
    "Settings, section [Config], from the first of: --config FILE, castreceiver.ini beside the\n"
    "program, $XDG_CONFIG_HOME/castreceiver/castreceiver.ini, /etc/castreceiver/castreceiver.ini:\n"
    "  BufferTime=auto (or ms, 0..1000), UseFreezeFrameWhenLost=1, FecEnableNack=1,\n"
    "  CaptureDownStream=0, PairingHost= (empty: this receiver), AllowUnpaired=0,\n"
    "  UpdateUrl= (empty: no update check), WindowMode=maximized (or fullscreen, windowed)\n"
    "\n"
    "Exit status: 0 after a normal end, 1 when the start-up failed, 2 for a wrong option.";

}  // namespace

int main(int argc, char** argv) {
    KvAppOptions options;
    kvtool::OptionParser parser;
    parser.Flag("--headless", &options.headless);
    parser.Flag("--show-mirror", &options.showMirror);
    parser.Flag("--fullscreen", &options.fullscreen);
    parser.Flag("--windowed", &options.windowed);
    parser.Text("--ip", &options.localIp);
    parser.Text("--config", &options.iniPath);
    parser.Text("--runtime-dir", &options.runtimeDir);
    parser.Text("--record", &options.recordDir);
    parser.Text("--name", &options.name);
    parser.Integer("--port", 1, 65532, &options.mediaPort);
    parser.Number("--seconds", 0, 1e7, &options.seconds);
    parser.Flag("--stats", &options.stats);
    parser.Value("--buffer", [&options](const char* v) -> std::string {
        if (KvParseBufferTime(v, &options.bufferTime)) return {};
        return "invalid value '" + std::string(v) + "' for --buffer: auto or 0..1000";
    });
    const std::string problem = parser.Parse(argc, argv);
    if (problem == kvtool::kHelp) {
        std::puts(kUsage);
        std::puts(kHelpText);
        return 0;
    }
    if (problem == kvtool::kVersion) return kvtool::PrintVersion("castreceiver");
    if (!problem.empty()) {
        std::fprintf(stderr, "castreceiver: %s (%s)\n", problem.c_str(), kUsage);
        return 2;
    }
    if (options.fullscreen && options.windowed) {
        std::fprintf(stderr, "castreceiver: --fullscreen and --windowed exclude each other (%s)\n", kUsage);
        return 2;
    }

    // SIGINT and SIGTERM are taken by one watcher thread; every other thread
    // (the renderer's, the link's, SDL's) inherits them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CTolvanDlg app(options);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        const long long limitMs = static_cast<long long>(options.seconds * 1000.0);
        long long waitedMs = 0;
        while (!done.load()) {
            timespec slice{0, 200 * 1000000L};
            const int sig = sigtimedwait(&stopSignals, nullptr, &slice);
            if (sig == SIGINT || sig == SIGTERM) break;
            waitedMs += 200;
            if (limitMs > 0 && waitedMs >= limitMs) break;
        }
        app.RequestStop();
    });
    const int status = app.Run();
    done.store(true);
    watcher.join();
    return status;
}

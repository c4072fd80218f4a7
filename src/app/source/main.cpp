// castreceiver: the screen-casting receiver.
//
//   castreceiver [--headless] [--ip ADDR] [--config FILE] [--seconds S]
//                [--show-mirror] [--runtime-dir DIR]
//
// --headless runs without windows (also the default when there is no
// display); --ip takes this address instead of learning the outbound one;
// --config reads the settings from FILE instead of the INI beside the
// program; --seconds stops the receiver after S seconds; --show-mirror shows
// the mirror window from the start; --runtime-dir is where the QR image goes.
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

#include "KvToolOptions.h"
#include "TolvanDlg.h"

namespace {

const char kUsage[] =
    "usage: castreceiver [--headless] [--ip ADDR] [--config FILE] [--seconds S] [--show-mirror] "
    "[--runtime-dir DIR]";

}  // namespace

int main(int argc, char** argv) {
    KvAppOptions options;
    kvtool::OptionParser parser;
    parser.Flag("--headless", &options.headless);
    parser.Flag("--show-mirror", &options.showMirror);
    parser.Text("--ip", &options.localIp);
    parser.Text("--config", &options.iniPath);
    parser.Text("--runtime-dir", &options.runtimeDir);
    parser.Text("--record", &options.recordDir);
    parser.Text("--name", &options.name);
    parser.Number("--seconds", 0, 1e7, &options.seconds);
    const std::string problem = parser.Parse(argc, argv);
    if (problem == kvtool::kHelp) {
        std::puts(kUsage);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "castreceiver: %s (%s)\n", problem.c_str(), kUsage);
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

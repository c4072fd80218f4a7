// dmr-demo: starts the media renderer on a given address, prints its
// description URL and access token, then prints every event a controller
// causes, one line each, until the time is up or SIGINT/SIGTERM arrives.
//
//   dmr-demo --ip A.B.C.D [--port N] [--name TEXT] [--dir DIR] [--seconds N]
//            [--report-state]
//
// --dir is the working directory holding web/ (default: the program's
// directory, where the build puts web/). --report-state plays the player's
// part for manual trials: Play, Pause and Stop report PLAYING,
// PAUSED_PLAYBACK and STOPPED through LastChange, SetVolume and SetMute store
// the new value. Must run inside scripts/netns-run unless the address is
// meant to be reachable from the network.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "KvProcess.h"
#include "KvToolOptions.h"
#include "KvToolPrint.h"
#include "qirarender.h"

namespace {

std::mutex g_printLock;          // serialises output lines from the renderer thread and the main thread
bool g_reportState = false;      // set before the start, read-only afterwards

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_printLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int OnRendererEvent(int code, int pairCount, const DmrEventArg* pairs) {
    std::string line = "event " + std::to_string(code);
    for (int i = 0; i < pairCount; ++i) {
        line += " ";
        line += pairs[i].name != nullptr ? pairs[i].name : "(null)";
        line += "=[";
        line += pairs[i].value != nullptr ? pairs[i].value : "(null)";
        line += "]";
    }
    PrintLine(line);
    if (!g_reportState) return 0;
    switch (code) {
        case DMR_EVENT_PLAY: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING"); break;
        case DMR_EVENT_PAUSE: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PAUSED_PLAYBACK"); break;
        case DMR_EVENT_STOP: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "STOPPED"); break;
        case DMR_EVENT_SET_VOLUME:
            if (pairCount > 0) DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, pairs[0].value, 0);
            break;
        case DMR_EVENT_SET_MUTE:
            if (pairCount > 0) DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_MUTE, pairs[0].value, 0);
            break;
        default: break;
    }
    return 0;
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "dmr-demo: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ip, name = "QiraPlayer-demo", dir;
    long port = 0, seconds = 0;
    kvtool::OptionParser options;
    options.Text("--ip", &ip);
    options.Integer("--port", 0, 65535, &port, "--port must be 0..65535");
    options.Text("--name", &name);
    options.Text("--dir", &dir);
    options.Integer("--seconds", 0, 100000000, &seconds, "--seconds must be 0 or more");
    options.Flag("--report-state", &g_reportState);
    const std::string problem = options.Parse(argc, argv);
    if (problem == kvtool::kHelp) {
        std::puts("usage: dmr-demo --ip A.B.C.D [--port P] [--name NAME] [--dir WEBROOT] [--seconds S] [--report-state]");
        return 0;
    }
    if (problem == kvtool::kVersion) return kvtool::PrintVersion("dmr-demo");
    if (!problem.empty()) return Fail(problem);
    if (ip.empty()) return Fail("--ip A.B.C.D is required");

    if (dir.empty()) {
        const std::string program = kv::ProgramPath();
        dir = program.substr(0, program.find_last_of('/'));
    }
    if (chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + std::strerror(errno));

    // SIGINT and SIGTERM are taken synchronously below; block them before the
    // library starts its threads so that none of those receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DmrEventCallback = OnRendererEvent;
    DmrSetFriendlyName(name.c_str());
    const int ret = QiraMediaRenderStart(ip.c_str(), static_cast<unsigned short>(port), "", "");
    if (ret != 0) return Fail("renderer start failed with code " + std::to_string(ret));

    char token[40] = {};
    DmrGetAuthorizationToken(token);
    const char* serverIp = UpnpGetServerIpAddress();
    PrintLine(std::string("description http://") + (serverIp != nullptr ? serverIp : "") + ":" +
              std::to_string(UpnpGetServerPort()) + "/description.xml");
    PrintLine(std::string("token ") + token);
    PrintLine("mirror-port " + std::to_string(DmrGetMirrorPort()));

    // Wait for a stop signal or the end of the run time, one second at a time.
    for (long waited = 0; seconds == 0 || waited < seconds; ++waited) {
        timespec oneSecond{1, 0};
        const int sig = sigtimedwait(&stopSignals, nullptr, &oneSecond);
        if (sig == SIGINT || sig == SIGTERM) {
            PrintLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
    }
    QiraMediaRenderStop();
    PrintLine("stopped");
    return 0;
}

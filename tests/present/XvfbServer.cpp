/*
 * Starts a private Xvfb server on a free display number, checks that the server answering there is
 * the one it spawned, and stops it again; two helpers let window tests find an SDL window's X
 * window and ask it to close. Start tries up to 40 consecutive numbers from a random base through
 * TryDisplay, which records the child's pid and display only once a connection succeeds and the
 * lock file names that pid. Stop and the destructor depend on m_pid staying -1 until then. Each
 * attempt's output goes to a per-number log that is deleted on success.
 */
#include "XvfbServer.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kv {

// Splits PATH on ':' and treats an empty entry as the current directory, so "/usr/bin::/bin"
// checks "/usr/bin/Xvfb", "./Xvfb" and "/bin/Xvfb", stopping at the first executable one.
bool ProgramOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

bool XvfbServer::Start(std::string* reason) {
    if (!ProgramOnPath("Xvfb")) {
        *reason = "Xvfb is not installed";
        return false;
    }
    // Other people's servers and tests on this machine take low numbers;
    // start somewhere random above them and walk on.
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The base lies in 100..899, so the numbers tried span 100..938 at most.
    const int first = 100 + static_cast<int>(rng() % 800);
    // Numbers skipped for an existing lock or socket leave *reason as it was, so after 40 failures
    // it holds the reason from the last attempt that set one.
    for (int i = 0; i < 40; ++i) {
        if (TryDisplay(first + i, reason)) return true;
    }
    return false;
}

namespace {
// The process id in an X server's lock file, -1 when unreadable.
int LockOwner(const std::string& lockPath) {
    std::ifstream in(lockPath);
    int pid = -1;
    in >> pid;
    // A missing file or non-numeric content fails the stream, giving -1, which never equals a
    // spawned pid.
    return in ? pid : -1;
}
}  // namespace

bool XvfbServer::TryDisplay(int number, std::string* reason) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat st;
    // Either file means a server already owns or owned this number.
    if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0) return false;

    const std::string display = ":" + std::to_string(number);
    // The log is truncated on each spawn and kept on failure so the reason can point at it.
    m_logPath = "/tmp/kv-xvfb-" + std::to_string(number) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr is duplicated from the log on fd 1, so both streams land in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // The char* pointers point into args, which stays alive until posix_spawnp returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *reason = "Xvfb could not be started";
        return false;
    }

    // Up to 15 s for the server to take a connection.
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        // WNOHANG reaps the child if it has already exited, without blocking while it is still
        // starting.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // It ended: most likely someone took the number first.
            *reason = "Xvfb " + display + " ended at start-up (see " + m_logPath + ")";
            return false;
        }
        if (::Display* x = XOpenDisplay(display.c_str())) {
            const int width = DisplayWidth(x, DefaultScreen(x));
            const int height = DisplayHeight(x, DefaultScreen(x));
            XCloseDisplay(x);
            // Someone else's server may have taken the number a moment
            // before ours: the lock file names the server that owns it.
            if (LockOwner(lock) != pid || width != 1920 || height != 1080) {
                kill(pid, SIGKILL);
                // Reaping after SIGKILL leaves no zombie behind.
                waitpid(pid, nullptr, 0);
                *reason = "display " + display + " belongs to another server";
                return false;
            }
            m_pid = pid;
            m_display = display;
            unlink(m_logPath.c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    *reason = "Xvfb " + display + " took no connection";
    return false;
}

void XvfbServer::Stop() {
    // Makes Stop a no-op when Start never succeeded or Stop already ran, as the destructor calls
    // it unconditionally.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Up to 5 s for a clean end, then it is killed.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_display.clear();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_display.clear();
}

unsigned long X11WindowOfSdlWindow(uint32_t sdlWindowId) {
    SDL_SysWMinfo info;
    // SDL requires info.version to be filled before SDL_GetWindowWMInfo.
    SDL_VERSION(&info.version);
    SDL_Window* window = SDL_GetWindowFromID(sdlWindowId);
    // Returns 0 for an unknown id, a failed query, or a window not on X11.
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<unsigned long>(info.info.x11.window);
}

bool SendDeleteWindow(const std::string& display, unsigned long window) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    // Format 32 makes data.l carry the atom and timestamp as 32-bit values.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(x, window, False, NoEventMask, &event);
    // Flushing pushes the event to the server before the private connection is closed.
    XFlush(x);
    XCloseDisplay(x);
    return sent != 0;
}

}  // namespace kv

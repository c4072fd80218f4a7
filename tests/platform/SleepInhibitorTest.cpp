/*
 * Tests KvSleepInhibitor against a given bus address. With no bus there it holds nothing. With a
 * private dbus-daemon and a fake logind, it takes an inhibitor lock with the expected arguments
 * and releases it on destruction. FakeLogind spawns the daemon, connects with sd-bus, registers
 * Inhibit on the login1 object and serves calls on its own thread. The test reads the recorded
 * arguments and the pipe's read end under the fake's mutex, and sees release as end-of-file on
 * that pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvSleepInhibitor.h"
#include "TempDir.h"

// Passed to posix_spawn so the daemon inherits this process's environment.
extern char** environ;

namespace kv {
namespace {

TEST(SleepInhibitorTest, NoBusHoldsNothing) {
    TempDir dir;
    // The socket path is never created, so the inhibitor has nothing to connect to.
    KvSleepInhibitor inhibitor("unix:path=" + dir.File("no-bus-here"));
    EXPECT_FALSE(inhibitor.Held());
}

// A private message bus (dbus-daemon) with a stand-in for logind that
// answers Inhibit with one end of a pipe and keeps the other: the pipe reads
// end-of-file once every copy of the lock descriptor is closed.
class FakeLogind {
public:
    // Any failed step returns with m_ready false, and the test then skips.
    FakeLogind() {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        const std::string socket = m_dir.File("bus");
        const std::string config = m_dir.File("bus.conf");
        // A session-type bus that listens only on the temporary socket, authenticates with
        // EXTERNAL and allows every send, receive and name ownership.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        const std::string arg = "--config-file=" + config;
        const char* argv[] = {"dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr};
        // The daemon's complaints (no fd limit in containers) stay out of the test output.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned =
            ::posix_spawn(&m_daemon, "/usr/bin/dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // m_daemon is reset so the destructor sends no signal for a failed spawn.
        if (spawned != 0) {
            m_daemon = -1;
            return;
        }
        m_address = "unix:path=" + socket;
        // Wait for the socket, at most 100 x 50 ms.
        struct stat st;
        // Up to 100 * 50 ms = 5 s; if the socket never appears, Connect below fails.
        for (int i = 0; i < 100 && ::stat(socket.c_str(), &st) != 0; ++i) ::usleep(50 * 1000);
        if (!Connect()) return;
        // The serving thread starts only after Connect, so until then the bus is used by this
        // thread alone.
        m_thread = std::thread([this] { Serve(); });
        m_ready = true;
    }

    // Stops and joins the serving thread before closing the bus it uses, then stops the daemon and
    // closes the recorded read end.
    ~FakeLogind() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_bus) sd_bus_flush_close_unref(m_bus);
        if (m_slot) sd_bus_slot_unref(m_slot);
        // Also false when the spawn failed and m_daemon was set to -1.
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            ::waitpid(m_daemon, nullptr, 0);
        }
        if (m_lockReadEnd >= 0) ::close(m_lockReadEnd);
    }

    bool Ready() const { return m_ready; }
    const std::string& Address() const { return m_address; }

    // Returns a copy taken under the lock, since the serving thread writes these fields.
    std::vector<std::string> Arguments() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_args;
    }
    int LockReadEnd() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lockReadEnd;
    }

private:
    bool Connect() {
        // Client mode lets it request a well-known name; fd negotiation is needed to send the "h"
        // (Unix descriptor) reply.
        if (sd_bus_new(&m_bus) < 0) return false;
        if (sd_bus_set_address(m_bus, m_address.c_str()) < 0 || sd_bus_set_bus_client(m_bus, 1) < 0 ||
            sd_bus_negotiate_fds(m_bus, 1) < 0 || sd_bus_start(m_bus) < 0)
            return false;
        // `this` is registered as user data, which OnInhibit casts back to reach the instance.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        if (sd_bus_add_object_vtable(m_bus, &m_slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     vtable, this) < 0)
            return false;
        // Owning org.freedesktop.login1 routes the inhibitor's calls to this connection.
        return sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) >= 0;
    }

    // sd_bus_process returns 0 when it had nothing to do. The thread then waits at most 50 ms, so
    // m_stop is checked again within that time.
    void Serve() {
        while (!m_stop) {
            const int r = sd_bus_process(m_bus, nullptr);
            if (r < 0) return;
            if (r == 0) sd_bus_wait(m_bus, 50 * 1000);
        }
    }

    static int OnInhibit(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(user);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        // A negative return makes sd-bus send an error reply.
        if (int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0) return r;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_args = {what, who, why, mode};
            // Recorded before replying, so it is set by the time the client sees the reply.
            self->m_lockReadEnd = fds[0];
        }
        // The reply carries its own copy of the write end.
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        // Once the local write end is closed, only the reply's copy and whatever the receiver
        // keeps remain.
        return r;
    }

    TempDir m_dir;
    pid_t m_daemon = -1;
    std::string m_address;
    sd_bus* m_bus = nullptr;  // used by the serving thread only once it runs
    sd_bus_slot* m_slot = nullptr;
    std::thread m_thread;
    // Atomic because the destructor writes it while Serve reads it.
    std::atomic<bool> m_stop{false};
    bool m_ready = false;
    std::mutex m_lock;
    std::vector<std::string> m_args;  // guarded by m_lock
    int m_lockReadEnd = -1;           // guarded by m_lock
};

TEST(SleepInhibitorTest, TakesLogindLockAndReleasesItOnDestruction) {
    FakeLogind logind;
    if (!logind.Ready()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    int readEnd = -1;
    {
        KvSleepInhibitor inhibitor(logind.Address());
        ASSERT_TRUE(inhibitor.Held());
        EXPECT_EQ(logind.Arguments(),
                  (std::vector<std::string>{"sleep:idle", "castreceiver", "Screen mirroring", "block"}));
        readEnd = logind.LockReadEnd();
        ASSERT_GE(readEnd, 0);
        // Held: the write end is still open somewhere, nothing to read.
        pollfd p{readEnd, POLLIN, 0};
        // A zero timeout returns 0 when nothing is readable, i.e. a write end is still open.
        EXPECT_EQ(::poll(&p, 1, 0), 0);
    }
    // Released: end-of-file on the pipe (bounded wait for the bus to drop
    // its copies).
    pollfd p{readEnd, POLLIN, 0};
    // Waits up to 5000 ms; a return of 1 means readable.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    // A read of 0 bytes is end-of-file: every write end is closed.
    EXPECT_EQ(::read(readEnd, &c, 1), 0);
}

}  // namespace
}  // namespace kv

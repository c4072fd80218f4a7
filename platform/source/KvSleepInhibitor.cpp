/*
 * Holds a logind sleep and idle inhibitor lock for as long as a KvSleepInhibitor lives. The
 * constructor opens either the system bus or a given bus address, calls Inhibit in "block" mode
 * and keeps its own duplicate of the returned descriptor in m_fd. The destructor closes that
 * descriptor, which releases the lock. If any step fails, m_fd stays -1 and the object holds
 * nothing.
 */
#include "KvSleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace kv {

namespace {

struct BusUnref {
    // Queued outgoing messages are flushed before the connection is dropped.
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

sd_bus* OpenBus(std::string_view address) {
    sd_bus* bus = nullptr;
    // An empty address means the system bus.
    if (address.empty()) return sd_bus_open_system(&bus) >= 0 ? bus : nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    const std::string text(address);
    // A custom address needs client mode and descriptor passing, because the Inhibit reply carries
    // a Unix descriptor ("h").
    if (sd_bus_set_address(bus, text.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// The Inhibit call of org.freedesktop.login1.Manager: a descriptor that keeps
// the lock while it is open (our own copy), or -1.
int TakeLock(std::string_view address) {
    std::unique_ptr<sd_bus, BusUnref> bus(OpenBus(address));
    if (!bus) return -1;
    sd_bus_message* raw = nullptr;
    const int rc = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "Inhibit", nullptr, &raw, "ssss",
                                      "sleep:idle", "castreceiver", "Screen mirroring", "block");
    // The reply is wrapped before rc is checked, so it is released on every return path.
    std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
    if (rc < 0) return -1;
    int fd = -1;
    if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) return -1;
    // The reply owns `fd` and closes it with the message.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

KvSleepInhibitor::KvSleepInhibitor() : m_fd(TakeLock({})) {}

KvSleepInhibitor::KvSleepInhibitor(std::string_view busAddress) : m_fd(TakeLock(busAddress)) {}

KvSleepInhibitor::~KvSleepInhibitor() {
    // Closing the last copy of the descriptor ends the inhibition.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace kv

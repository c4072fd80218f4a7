#pragma once
// Keeps the machine awake while the receiver runs: a systemd-logind
// inhibitor lock ("sleep:idle", who "castreceiver", why "Screen mirroring",
// mode "block") held for the object's lifetime.
//
// Without a system bus or logind (containers, other init systems) the object
// holds nothing and says so through Held(); that is not an error the user
// needs to hear about.
#include <string>
#include <string_view>

namespace kv {

class KvSleepInhibitor {
public:
    // Takes the lock on the system bus.
    KvSleepInhibitor();
    // Takes the lock on the bus at `busAddress` (a D-Bus address such as
    // "unix:path=/run/dbus/system_bus_socket"); empty means the system bus.
    explicit KvSleepInhibitor(std::string_view busAddress);
    ~KvSleepInhibitor();  // releases the lock
    KvSleepInhibitor(const KvSleepInhibitor&) = delete;
    KvSleepInhibitor& operator=(const KvSleepInhibitor&) = delete;

    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;  // the inhibitor's file descriptor; closing it releases the lock
};

}  // namespace kv

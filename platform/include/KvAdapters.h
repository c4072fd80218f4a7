#pragma once
// Network adapters: the interfaces of this machine with their IPv4 addresses
// and kinds, and the name of the wireless network a wireless interface is
// connected to.
//
// Callers work on the IKvAdapterSource interface so that tests can hand in a
// fixed adapter list; Kv_SystemAdapterSource() reads the real one.
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Interface kinds, numbered as the IANA ifType values that Windows reports.
enum KvAdapterType : int {
    KV_ADAPTER_OTHER = 1,
    KV_ADAPTER_ETHERNET = 6,   // wired Ethernet (and Ethernet-like links that are not Wi-Fi)
    KV_ADAPTER_LOOPBACK = 24,
    KV_ADAPTER_WIRELESS = 71,  // IEEE 802.11
};

struct KvAdapterInfo {
    std::string name;                // interface name ("eth0", "wlp2s0")
    std::vector<std::string> ipv4;   // dotted IPv4 texts, in the order the system lists them
    int type = KV_ADAPTER_OTHER;     // KvAdapterType
};

enum class KvWlanState {
    kConnected,     // the SSID was read
    kNotConnected,  // the interface is associated with no network
    kFailed,        // the wireless configuration could not be asked
};

struct KvWlanResult {
    KvWlanState state = KvWlanState::kFailed;
    std::string ssid;  // raw SSID bytes (up to 32), when connected
    int error = 0;     // system error number, when failed
};

class IKvAdapterSource {
public:
    virtual ~IKvAdapterSource() = default;
    // The adapters in system order, each with at least one IPv4 address.
    // False when the list cannot be read.
    virtual bool ListAdapters(std::vector<KvAdapterInfo>* out) = 0;
    // The network the wireless interface `name` is connected to.
    virtual KvWlanResult QueryWlan(std::string_view name) = 0;
};

// The machine's own adapters (getifaddrs, /sys/class/net, nl80211). Shared,
// stateless and safe to call from any thread.
IKvAdapterSource& Kv_SystemAdapterSource();

// The kind of interface `name` from its sysfs directory under `sysNetRoot`
// ("/sys/class/net"): ARPHRD_ETHER links with a "wireless" or "phy80211"
// entry are wireless, other ARPHRD_ETHER links Ethernet, ARPHRD_LOOPBACK
// loopback, anything else (or an unreadable directory) other.
int Kv_ClassifyAdapter(std::string_view sysNetRoot, std::string_view name);

// The SSID of a wireless interface through nl80211 (NL80211_CMD_GET_INTERFACE
// and its NL80211_ATTR_SSID). An interface without that attribute is not
// connected.
KvWlanResult Kv_QueryWlanSsid(std::string_view name);

}  // namespace kv

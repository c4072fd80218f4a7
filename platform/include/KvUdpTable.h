#pragma once
// The system's UDP endpoint table: which local UDP ports some socket holds.
//
// Read from the kernel's text tables (/proc/net/udp for IPv4 and
// /proc/net/udp6 for IPv6); a port bound in either is in use. The paths can
// be replaced so that tests feed tables of their own.
#include <cstdint>
#include <string>

namespace kv {

struct UdpTablePaths {
    std::string ipv4 = "/proc/net/udp";
    // A missing IPv6 table (IPv6 switched off in the kernel) means no IPv6
    // endpoints; any other read failure makes the lookup fail.
    std::string ipv6 = "/proc/net/udp6";
};

enum class UdpPortState {
    kFree,             // no row's local port equals the port
    kInUse,            // some row holds it
    kTableUnreadable,  // a table could not be opened or did not parse
};

// Looks the local port up in both tables. Logs nothing: the caller decides
// what an unreadable table means for it.
UdpPortState Udp_QueryPort(uint16_t port, const UdpTablePaths& paths = {});

}  // namespace kv

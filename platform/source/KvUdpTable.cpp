#include "KvUdpTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kv {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

enum class Scan { kFound, kNotFound, kFailed };

// One table, as the kernel writes it:
//
//    sl  local_address rem_address   st tx_queue ...     <- header
//     0: 0100007F:0035 00000000:0000 07 00000000:...     <- one row per socket
//
// The local address is hexadecimal "ADDRESS:PORT" (8 address digits for IPv4,
// 32 for IPv6); the port is in host order.
Scan ScanTable(const std::string& path, uint16_t port, bool missingIsEmpty) {
    File f(std::fopen(path.c_str(), "re"));
    if (!f) return (missingIsEmpty && errno == ENOENT) ? Scan::kNotFound : Scan::kFailed;

    char line[512];
    if (!std::fgets(line, sizeof(line), f.get())) return Scan::kFailed;
    const char* head = line + std::strspn(line, " \t");
    if (std::strncmp(head, "sl", 2) != 0) return Scan::kFailed;

    Scan result = Scan::kNotFound;
    while (std::fgets(line, sizeof(line), f.get())) {
        // Rows are short; a longer one would have been split, which the field
        // checks below reject.
        char slot[32];
        char local[64];
        if (std::sscanf(line, " %31s %63s", slot, local) != 2) return Scan::kFailed;
        const size_t slotLen = std::strlen(slot);
        if (slotLen < 2 || slot[slotLen - 1] != ':') return Scan::kFailed;
        const char* colon = std::strrchr(local, ':');
        if (!colon) return Scan::kFailed;
        const size_t addrLen = static_cast<size_t>(colon - local);
        if (addrLen != 8 && addrLen != 32) return Scan::kFailed;
        char* end = nullptr;
        const unsigned long rowPort = std::strtoul(colon + 1, &end, 16);
        if (end == colon + 1 || *end != '\0' || rowPort > 0xffff) return Scan::kFailed;
        if (rowPort == port) result = Scan::kFound;
    }
    if (std::ferror(f.get())) return Scan::kFailed;
    return result;
}

}  // namespace

UdpPortState Udp_QueryPort(uint16_t port, const UdpTablePaths& paths) {
    const Scan v4 = ScanTable(paths.ipv4, port, /*missingIsEmpty=*/false);
    if (v4 == Scan::kFailed) return UdpPortState::kTableUnreadable;
    const Scan v6 = ScanTable(paths.ipv6, port, /*missingIsEmpty=*/true);
    if (v6 == Scan::kFailed) return UdpPortState::kTableUnreadable;
    return (v4 == Scan::kFound || v6 == Scan::kFound) ? UdpPortState::kInUse : UdpPortState::kFree;
}

}  // namespace kv

#pragma once
// Choice of the UDP media port: the receive link needs a port p with p + 2
// and p + 3 (audio, video, requests) that no other socket holds.
#include <cstdint>
#include <functional>

#include "KvUdpTable.h"

class CPortMonitoring {
public:
    // Whether nothing holds a UDP port (true) or something does (false).
    using FreeTest = std::function<bool(uint16_t port)>;

    // Looks ports up in the system's UDP endpoint tables.
    CPortMonitoring();
    // ... in these tables (tests feed tables of their own).
    explicit CPortMonitoring(kv::UdpTablePaths tables);
    // ... with this test instead of the tables.
    explicit CPortMonitoring(FreeTest isFree);

    // 1 when `port` is a usable port (1024..65000) that no UDP socket holds,
    // 0 otherwise (an invalid port and an unreadable table are logged).
    int FindUdpPortIsFree(int port) const;

    // Tries p, p + 4, ..., p + 80 (p raised to 2000 when lower) for a port
    // whose p, p + 2 and p + 3 are all free: 1 with `port` set to it, or 0
    // (logged) with `port` unchanged.
    int GetPort(uint16_t& port) const;

private:
    kv::UdpTablePaths m_tables;  // used when m_isFree is empty
    FreeTest m_isFree;
};

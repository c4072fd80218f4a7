/*
 * Tells whether a UDP port is free, either through an injected test or by reading the system's UDP
 * tables. GetPort looks for a base port P where P, P+2 and P+3 are all free.
 */
#include "PortMonitoring.h"

#include <utility>

#include "KvLog.h"

CPortMonitoring::CPortMonitoring() = default;

CPortMonitoring::CPortMonitoring(kv::UdpTablePaths tables) : m_tables(std::move(tables)) {}

CPortMonitoring::CPortMonitoring(FreeTest isFree) : m_isFree(std::move(isFree)) {}

int CPortMonitoring::FindUdpPortIsFree(int port) const {
    // Ports outside 1024..65000 count as not free.
    if (port < 1024 || port > 65000) {
        KVLOG_INFO("CPortMonitoring FindUdpPortIsFree with invalid port:%d!!", port);
        return 0;
    }
    const auto p = static_cast<uint16_t>(port);
    if (m_isFree) return m_isFree(p) ? 1 : 0;
    switch (kv::Udp_QueryPort(p, m_tables)) {
        case kv::UdpPortState::kFree: return 1;
        case kv::UdpPortState::kInUse: return 0;
        // An unreadable table counts as not free.
        case kv::UdpPortState::kTableUnreadable: break;
    }
    KVLOG_INFO("CPortMonitoring GetExtendedUdpTable failed!!");
    return 0;
}

int CPortMonitoring::GetPort(uint16_t& port) const {
    constexpr int kCandidates = 21;
    int p = port < 2000 ? 2000 : port;
    // 21 candidates four apart from max(port, 2000), e.g. 2000, 2004 … 2080; `port` changes only
    // on success.
    for (int i = 0; i < kCandidates; ++i, p += 4) {
        if (FindUdpPortIsFree(p) && FindUdpPortIsFree(p + 2) && FindUdpPortIsFree(p + 3)) {
            port = static_cast<uint16_t>(p);
            return 1;
        }
    }
    KVLOG_ERROR("CPortMonitoring GetPort failed!!");
    return 0;
}

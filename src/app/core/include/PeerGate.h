#pragma once
// Who may put pictures on the screen. Phones pair by calling the renderer with
// the access token from the pairing code, which enables their address; the
// media link and the TCP mirror then take traffic only from loopback and from
// enabled addresses, so that nobody else on the network can cast to the
// screen or push a running mirror aside. The setting AllowUnpaired opens the
// gate for closed networks.
//
// Threads: every member may be called from any thread at once (the three UDP
// receive threads and the TCP listener ask the same gate).
#include <atomic>
#include <cstdint>

#include "KvClock.h"

class CPeerGate {
public:
    // The shortest time between two log lines about refused datagrams.
    static constexpr uint32_t kLogIntervalMs = 10000;

    // `clock` none: the process-wide clock.
    explicit CPeerGate(bool allowUnpaired, kv::Clock* clock = nullptr);

    // true for loopback (127.0.0.0/8), for an address the renderer enabled,
    // and for every address when the gate is open. `ip` in network order.
    bool Admits(uint32_t ip) const;

    // Admits for one datagram: a refused one is counted, and the first refusal
    // and then at most one per kLogIntervalMs are logged with the count.
    bool AdmitDatagram(uint32_t ip);

    // The media link's sender filter (user value: the gate).
    static bool DatagramFilter(void* gate, uint32_t ip) { return static_cast<CPeerGate*>(gate)->AdmitDatagram(ip); }

    uint64_t RefusedDatagrams() const { return m_ullRefused.load(std::memory_order_relaxed); }
    bool IsOpen() const { return m_bAllowUnpaired; }

private:
    const bool m_bAllowUnpaired;
    kv::Clock& m_clock;
    std::atomic<uint64_t> m_ullRefused{0};
    std::atomic<uint64_t> m_ullLogged{0};     // refusals already reported in a log line
    std::atomic<bool> m_bEverLogged{false};
    std::atomic<uint32_t> m_unLastLogMs{0};
};

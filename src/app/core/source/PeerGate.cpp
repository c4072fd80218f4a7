/*
 * Decides whether a sender's IPv4 address may deliver media, and counts and reports the datagrams
 * it refuses. Admits lets everything through when unpaired senders are allowed, and lets loopback
 * through; otherwise it asks CheckUpnpAuthorization about the dotted address. AdmitDatagram uses
 * Admits and keeps shared atomic counters, so that several receive threads log at most one warning
 * per interval.
 */
#include "PeerGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>

#include "KvLog.h"
#include "KvUpnpExt.h"

CPeerGate::CPeerGate(bool allowUnpaired, kv::Clock* clock)
    : m_bAllowUnpaired(allowUnpaired), m_clock(clock ? *clock : kv::CurrentClock()) {}

bool CPeerGate::Admits(uint32_t ip) const {
    if (m_bAllowUnpaired) return true;
    // The address is in network order; its top byte after ntohl is 127 for any 127.x.x.x sender.
    if ((ntohl(ip) >> 24) == 127) return true;
    if (ip == 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) return false;
    return CheckUpnpAuthorization(text) == 1;
}

bool CPeerGate::AdmitDatagram(uint32_t ip) {
    if (Admits(ip)) return true;
    // Total refusals, this one included.
    const uint64_t refused = m_ullRefused.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t now = m_clock.NowMs();
    uint32_t last = m_unLastLogMs.load(std::memory_order_relaxed);
    const bool first = !m_bEverLogged.load(std::memory_order_acquire);
    // Unsigned subtraction keeps the interval right when the millisecond clock wraps.
    if (!first && now - last < kLogIntervalMs) return false;
    // One thread wins the line; the others only count.
    if (first) {
        bool expected = false;
        if (!m_bEverLogged.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
        m_unLastLogMs.store(now, std::memory_order_relaxed);
    } else if (!m_unLastLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return false;
    }
    // Stores the total as the last reported one and returns the previous value: before 10 and
    // refused 25 reports 15.
    const uint64_t before = m_ullLogged.exchange(refused, std::memory_order_relaxed);
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    KVLOG_WARN("Refused media from unpaired sender %s: %" PRIu64 " datagrams since the last report, %" PRIu64
               " in all",
               text, refused > before ? refused - before : 0, refused);
    return false;
}

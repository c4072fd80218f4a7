// The gate in front of the media link: loopback and paired addresses pass,
// everyone else is refused, counted and reported at a bounded rate.
#include <arpa/inet.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "KvUpnpExt.h"
#include "LogCapture.h"
#include "PeerGate.h"

namespace {

uint32_t Ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Enables an address in the renderer's table for the test's lifetime.
struct Paired {
    explicit Paired(const char* ip) : ip(ip) { EXPECT_EQ(SetUpnpAuthorizationToken(ip, 1), 1); }
    ~Paired() { SetUpnpAuthorizationToken(ip, 0); }
    const char* ip;
};

TEST(PeerGate, AdmitsLoopbackAndPairedAddressesOnly) {
    kv::FakeClock clock;
    CPeerGate gate(false, &clock);
    Paired phone("10.203.0.2");
    const struct {
        const char* ip;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", true},  {"127.200.1.9", true}, {"10.203.0.2", true},   // loopback, paired
        {"10.203.0.3", false}, {"0.0.0.0", false},   {"128.0.0.1", false},   // stranger, unset, near-loopback
        {"255.255.255.255", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gate.AdmitDatagram(Ip(c.ip)), c.admitted) << c.ip;
    EXPECT_EQ(gate.RefusedDatagrams(), 4u);
}

TEST(PeerGate, FollowsPairingAsItChanges) {
    kv::FakeClock clock;
    CPeerGate gate(false, &clock);
    EXPECT_FALSE(gate.Admits(Ip("10.203.0.7")));
    {
        Paired phone("10.203.0.7");
        EXPECT_TRUE(gate.Admits(Ip("10.203.0.7")));
    }
    EXPECT_FALSE(gate.Admits(Ip("10.203.0.7")));
}

TEST(PeerGate, AllowUnpairedAdmitsEveryone) {
    kv::FakeClock clock;
    CPeerGate gate(true, &clock);
    EXPECT_TRUE(gate.IsOpen());
    for (const char* ip : {"10.203.0.3", "192.168.1.5", "8.8.8.8"}) EXPECT_TRUE(gate.AdmitDatagram(Ip(ip))) << ip;
    EXPECT_EQ(gate.RefusedDatagrams(), 0u);
}

TEST(PeerGate, ReportsRefusalsAtMostOncePerInterval) {
    kv::FakeClock clock;
    kv::LogCapture log;
    CPeerGate gate(false, &clock);
    const uint32_t stranger = Ip("10.203.0.3");
    EXPECT_FALSE(gate.AdmitDatagram(stranger));
    EXPECT_EQ(log.CountContaining("Refused media from unpaired sender 10.203.0.3: 1 datagrams since the last report, 1 in all"), 1);
    for (int i = 0; i < 999; ++i) {
        gate.AdmitDatagram(stranger);
        clock.Advance(9);  // 999 * 9 ms < 10 s
    }
    EXPECT_EQ(log.CountContaining("Refused media from unpaired sender"), 1);
    clock.Advance(CPeerGate::kLogIntervalMs);
    gate.AdmitDatagram(stranger);
    EXPECT_EQ(log.CountContaining("1000 datagrams since the last report, 1001 in all"), 1);
    EXPECT_EQ(gate.RefusedDatagrams(), 1001u);
}

// The three receive threads share one gate: every refusal is counted once and
// the log stays bounded while they race.
TEST(PeerGate, CountsExactlyUnderConcurrentReceivers) {
    kv::FakeClock clock;
    kv::LogCapture log;
    CPeerGate gate(false, &clock);
    Paired phone("10.203.0.2");
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&gate, t] {
            for (int i = 0; i < 20000; ++i) {
                EXPECT_TRUE(gate.AdmitDatagram(Ip("10.203.0.2")));
                gate.AdmitDatagram(Ip(t == 0 ? "10.203.0.3" : "10.203.0.4"));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(gate.RefusedDatagrams(), 60000u);
    EXPECT_EQ(log.CountContaining("Refused media from unpaired sender"), 1);
}

}  // namespace

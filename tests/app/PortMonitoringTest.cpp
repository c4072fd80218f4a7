/*
 * Tests CPortMonitoring's search for a free block of UDP ports. The monitor is built from a
 * FreeTest predicate, from a pair of UDP table files, or with no argument, in which case the
 * running system is checked. GetPort walks candidate ports from a start value. FindUdpPortIsFree
 * checks one port against the valid range 1024 to 65000.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "LogCapture.h"
#include "PortMonitoring.h"
#include "TempDir.h"

namespace {

// Builds a FreeTest that calls a port free unless it is in the set.
CPortMonitoring::FreeTest TakenPorts(std::set<int> taken) {
    return [taken = std::move(taken)](uint16_t port) { return taken.count(port) == 0; };
}

std::set<int> Range(int from, int to) {
    std::set<int> s;
    for (int p = from; p <= to; ++p) s.insert(p);
    return s;
}

struct GetPortCase {
    const char* name;
    int start;
    std::set<int> taken;
    int expectedPort;  // 0: none found
};

class GetPortTest : public ::testing::TestWithParam<GetPortCase> {};

TEST_P(GetPortTest, FirstCandidateWithItsRequestPortsFree) {
    const GetPortCase& c = GetParam();
    CPortMonitoring monitor(TakenPorts(c.taken));
    uint16_t port = static_cast<uint16_t>(c.start);
    kv::LogCapture log;
    EXPECT_EQ(monitor.GetPort(port), c.expectedPort != 0 ? 1 : 0);
    EXPECT_EQ(port, c.expectedPort != 0 ? c.expectedPort : c.start);
    EXPECT_EQ(log.Count("CPortMonitoring GetPort failed!!"), c.expectedPort != 0 ? 0 : 1);
}

// A candidate p needs p, p + 2 and p + 3 free, while p + 1 is not checked. Candidates step by 4
// from the start, which is raised to 2000 when lower. On failure the port keeps its start value.
// 64994 + 3 = 64997 stays within 65000, but 64998 + 3 = 65001 does not.
INSTANTIATE_TEST_SUITE_P(
    Candidates, GetPortTest,
    ::testing::Values(GetPortCase{"AllFree", 49153, {}, 49153},
                      GetPortCase{"PortTaken", 49153, {49153}, 49157},
                      GetPortCase{"PlusOneIsNotNeeded", 49153, {49154}, 49153},
                      GetPortCase{"PlusTwoTaken", 49153, {49155}, 49157},
                      GetPortCase{"PlusThreeTaken", 49153, {49156}, 49157},
                      GetPortCase{"BelowTwoThousandStartsThere", 100, {}, 2000},
                      GetPortCase{"JustBelowTwoThousand", 1999, {}, 2000},
                      // The 21st candidate is p + 80 and still tried; p + 84 is not.
                      GetPortCase{"LastCandidate", 49153, Range(49153, 49232), 49233},
                      GetPortCase{"PastLastCandidate", 49153, Range(49153, 49236), 0},
                      GetPortCase{"AllTaken", 49153, Range(40000, 60000), 0},
                      // Candidates whose request ports pass 65000 are invalid.
                      GetPortCase{"NearTheTop", 64994, {}, 64994},
                      GetPortCase{"RequestPortPastTop", 64998, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FreeCase {
    int port;
    int expected;
    bool invalidLogged;
};

class FindUdpPortIsFreeTest : public ::testing::TestWithParam<FreeCase> {};

TEST_P(FindUdpPortIsFreeTest, ValidRangeIs1024To65000) {
    const FreeCase& c = GetParam();
    CPortMonitoring monitor(TakenPorts({}));
    kv::LogCapture log;
    EXPECT_EQ(monitor.FindUdpPortIsFree(c.port), c.expected);
    // The invalid value is logged as given, whether negative or too large.
    const std::string line = "CPortMonitoring FindUdpPortIsFree with invalid port:" + std::to_string(c.port) + "!!";
    EXPECT_EQ(log.Count(line), c.invalidLogged ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, FindUdpPortIsFreeTest,
                         ::testing::Values(FreeCase{1023, 0, true}, FreeCase{1024, 1, false},
                                           FreeCase{65000, 1, false}, FreeCase{65001, 0, true},
                                           FreeCase{0, 0, true}, FreeCase{-5, 0, true}, FreeCase{70000, 0, true}));

// Header line in the format of Linux's /proc/net/udp. The entry lines below follow it, with the
// local port in hex after the colon.
constexpr const char* kHeader = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";

TEST(PortMonitoringTablesTest, TablesDecideWhatIsFree) {
    kv::TempDir dir;
    kv::UdpTablePaths paths{dir.File("udp"), dir.File("udp6")};
    // 49153 = C001 held on IPv4, 49159 = C007 on IPv6.
    std::ofstream(paths.ipv4) << kHeader << "  1: 00000000:C001 00000000:0000 07 00000000:00000000 00:00000000 0\n";
    std::ofstream(paths.ipv6) << kHeader
                              << "  2: 00000000000000000000000000000000:C007 00000000000000000000000000000000:0000 07 "
                                 "00000000:00000000 00:00000000 0\n";
    CPortMonitoring monitor(paths);
    uint16_t port = 49153;
    EXPECT_EQ(monitor.GetPort(port), 1);
    // 49153 is held. 49157's block needs 49159, which is held on IPv6. 49161 needs 49161, 49163
    // and 49164, all free.
    EXPECT_EQ(port, 49161);  // 49157 needs 49159, held on IPv6
}

TEST(PortMonitoringTablesTest, UnreadableTableIsNotFree) {
    kv::TempDir dir;
    // Both table files are missing, so no port can be shown free and the read failure is logged
    // once.
    CPortMonitoring monitor(kv::UdpTablePaths{dir.File("absent"), dir.File("absent6")});
    kv::LogCapture log;
    EXPECT_EQ(monitor.FindUdpPortIsFree(49153), 0);
    EXPECT_EQ(log.Count("CPortMonitoring GetExtendedUdpTable failed!!"), 1);
}

TEST(PortMonitoringSystemTest, BoundSocketIsNotFree) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Any port in the valid range; the kernel's ephemeral range lies within it.
    for (int p = 20000; p < 20400; p += 7) {
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) break;
        a.sin_port = 0;
    }
    ASSERT_NE(a.sin_port, 0);
    // The default-constructed monitor checks the running system, where the socket bound above must
    // show as taken.
    CPortMonitoring monitor;
    EXPECT_EQ(monitor.FindUdpPortIsFree(ntohs(a.sin_port)), 0);
    ::close(fd);
}

}  // namespace

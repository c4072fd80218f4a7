/*
 * Checks Udp_QueryPort, which reports port 49153 (or a real bound port) as free, in use or
 * unreadable by reading an IPv4 and an IPv6 UDP socket table. Each parameter case writes its
 * tables into a temporary directory, leaving out any file it does not hold, and then queries the
 * port. A missing or malformed IPv4 table makes the answer unreadable, while a missing IPv6 table
 * only means there are no IPv6 sockets. Only the local address column's port counts. A last test
 * binds real loopback sockets and queries the system's own tables.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "KvUdpTable.h"
#include "TempDir.h"

namespace kv {
namespace {

// Every table must open with this header line: the MissingHeaderUnreadable case shows that a file
// starting straight with a row is rejected.
constexpr const char* kV4Header =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n";
// The IPv6 header differs only in its wider address columns.
constexpr const char* kV6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// Port 49153 is C001 in the tables; 5353 is 14E9.
constexpr const char* kV4Row49153 =
    "  512: 0100007F:C001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 "
    "0000000000000000 0\n";
// A second socket on another port with another uid, so a table holding rows that do not match
// still reports 49153 free.
constexpr const char* kV4Row5353 =
    "  513: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 2 2 "
    "0000000000000000 0\n";
// Port 49153 only as the remote port of a connected socket: not a local port.
constexpr const char* kV4RowRemote49153 =
    "  514: 0100007F:D431 0100007F:C001 01 00000000:00000000 00:00000000 00000000     0        0 3 2 "
    "0000000000000000 0\n";
// The IPv6 form of a row for 49153: 32 hex digits of address before the same C001 port.
constexpr const char* kV6Row49153 =
    "  600: 00000000000000000000000000000000:C001 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000     0        0 4 2 0000000000000000 0\n";

// One parameterised case: its name becomes the test's suffix, and each optional table either gives
// the file's whole content or leaves the file out.
struct TableCase {
    const char* name;
    std::optional<std::string> v4;  // nothing: the file does not exist
    std::optional<std::string> v6;
    UdpPortState expected;  // for port 49153
};

class UdpTableTest : public ::testing::TestWithParam<TableCase> {};

// An empty string writes an empty file, which is unreadable, whereas nullopt writes no file at
// all. Each ofstream is a temporary, so it is closed and flushed before the query reads the file.
TEST_P(UdpTableTest, PortStateFollowsTables) {
    const TableCase& c = GetParam();
    TempDir dir;
    UdpTablePaths paths{dir.File("udp"), dir.File("udp6")};
    if (c.v4) std::ofstream(paths.ipv4) << *c.v4;
    if (c.v6) std::ofstream(paths.ipv6) << *c.v6;
    EXPECT_EQ(Udp_QueryPort(49153, paths), c.expected);
}

// Headers kept as strings so each case can append its rows with +.
const std::string v4(kV4Header);
const std::string v6(kV6Header);

// The name lambda uses each case's name as the test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Tables, UdpTableTest,
    ::testing::Values(
        TableCase{"EmptyTablesFree", v4, v6, UdpPortState::kFree},
        TableCase{"OtherPortsFree", v4 + kV4Row5353, v6, UdpPortState::kFree},
        TableCase{"HeldInIpv4", v4 + kV4Row5353 + kV4Row49153, v6, UdpPortState::kInUse},
        TableCase{"HeldInIpv6", v4 + kV4Row5353, v6 + kV6Row49153, UdpPortState::kInUse},
        TableCase{"RemotePortIsNotLocal", v4 + kV4RowRemote49153, v6, UdpPortState::kFree},
        TableCase{"NoIpv6TableMeansNoIpv6Sockets", v4 + kV4Row49153, std::nullopt, UdpPortState::kInUse},
        TableCase{"NoIpv6TableFree", v4, std::nullopt, UdpPortState::kFree},
        TableCase{"NoIpv4TableUnreadable", std::nullopt, v6, UdpPortState::kTableUnreadable},
        TableCase{"EmptyFileUnreadable", std::string(), v6, UdpPortState::kTableUnreadable},
        TableCase{"MissingHeaderUnreadable", std::string(kV4Row49153), v6, UdpPortState::kTableUnreadable},
        TableCase{"GarbledRowUnreadable", v4 + "  5: nonsense\n", v6, UdpPortState::kTableUnreadable},
        TableCase{"GarbledIpv6Unreadable", v4, v6 + "  7: 0000:C001 0000:0000\n", UdpPortState::kTableUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike an absent IPv6 file, a directory at that path exists but cannot be read as a table, so
// the answer is unreadable.
TEST(UdpTableDirTest, DirectoryInPlaceOfTableIsUnreadable) {
    TempDir dir;
    UdpTablePaths paths{dir.File("udp"), dir.File("udp6")};
    std::ofstream(paths.ipv4) << kV4Header;
    // ASSERT stops the test here if the directory cannot be made, so the query never runs against
    // an absent file, which would count as free.
    ASSERT_EQ(::mkdir(paths.ipv6.c_str(), 0700), 0);
    EXPECT_EQ(Udp_QueryPort(49153, paths), UdpPortState::kTableUnreadable);
}

// A socket bound here shows up in the system's own tables.
uint16_t BindUdp(int family, int* fd) {
    *fd = ::socket(family, SOCK_DGRAM, 0);
    // Zero is the failure result, since a successful bind on port 0 gets a nonzero port assigned.
    // On every failure after socket() the descriptor stays open for the caller to close.
    if (*fd < 0) return 0;
    // Zero-filled, so the port is 0 and the system picks a free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    }
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
    // getsockname gives back the port the system chose.
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A socket held open on loopback must show up as in use through the default table paths. A failure
// to bind IPv6 skips that family, but a failure to bind IPv4 fails the test.
TEST(UdpTableSystemTest, BoundSocketIsInUse) {
    for (int family : {AF_INET, AF_INET6}) {
        int fd = -1;
        const uint16_t port = BindUdp(family, &fd);
        if (port == 0) {
            if (fd >= 0) ::close(fd);
            if (family == AF_INET6) continue;  // no IPv6 here
            FAIL() << "cannot bind an IPv4 UDP socket";
        }
        EXPECT_EQ(Udp_QueryPort(port), UdpPortState::kInUse) << "family " << family;
        ::close(fd);
    }
}

}  // namespace
}  // namespace kv

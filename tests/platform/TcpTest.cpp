/*
 * Tests the KvTcp wrappers over loopback sockets: a connect and send, connect failures with the
 * errno they report, a connect that runs out of time against a full accept queue, and the error
 * text. LoopbackPort makes the server side with plain socket calls, and ClientSocket makes the
 * client side with Tcp_Socket and Tcp_Close. Each test thus owns and closes both ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KvTcp.h"

namespace kv {
namespace {

// A loopback TCP socket bound to a fresh port; listening with `backlog`
// unless it is negative.
struct LoopbackPort {
    int fd = -1;
    uint16_t port = 0;

    explicit LoopbackPort(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The zero-initialised port lets the kernel pick one, and getsockname reads it back. On
        // any failure `port` stays 0, which each test asserts against.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0))
            return;
        port = ntohs(a.sin_port);
    }
    ~LoopbackPort() {
        if (fd >= 0) ::close(fd);
    }
};

struct ClientSocket {
    int fd;
    ClientSocket() {
        int error = 0;
        // The error code is dropped; tests check fd instead.
        fd = Tcp_Socket(&error);
    }
    ~ClientSocket() { Tcp_Close(fd); }
};

TEST(TcpTest, ConnectsAndSendsToListener) {
    LoopbackPort server(/*backlog=*/4);
    ASSERT_NE(server.port, 0);
    ClientSocket client;
    ASSERT_GE(client.fd, 0);
    int error = 0;
    ASSERT_EQ(Tcp_Connect(client.fd, "127.0.0.1", server.port, 3000, &error), 0) << Tcp_ErrorText(error);
    EXPECT_TRUE(Tcp_SetRecvTimeout(client.fd, 1000));
    const std::string message = "hello";
    // Tcp_Send returns the number of bytes sent.
    EXPECT_EQ(Tcp_Send(client.fd, {reinterpret_cast<const uint8_t*>(message.data()), message.size()}, &error), 5);

    // The connection was completed into the accept queue, so accept returns at once.
    const int peer = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Zero-filled, so the 5 received bytes stay NUL-terminated for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");
    ::close(peer);
}

struct FailCase {
    const char* name;
    const char* ip;
    int expectedError;
};

class TcpConnectFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(TcpConnectFailTest, FailsWithTheReason) {
    const FailCase& c = GetParam();
    // Bound but not listening: the kernel refuses connections to it.
    LoopbackPort closed(/*backlog=*/-1);
    ASSERT_NE(closed.port, 0);
    ClientSocket client;
    int error = 0;
    EXPECT_EQ(Tcp_Connect(client.fd, c.ip, closed.port, 3000, &error), -1);
    EXPECT_EQ(error, c.expectedError) << Tcp_ErrorText(error);
}

// Only a full dotted IPv4 address gets as far as the refused connect; a host name, an empty
// string, null and a three-part address fail with EINVAL.
INSTANTIATE_TEST_SUITE_P(Failures, TcpConnectFailTest,
                         ::testing::Values(FailCase{"Refused", "127.0.0.1", ECONNREFUSED},
                                           FailCase{"HostName", "localhost", EINVAL},
                                           FailCase{"Empty", "", EINVAL}, FailCase{"Null", nullptr, EINVAL},
                                           FailCase{"Partial", "127.0.0", EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener whose accept queue is full drops new connection requests, so a
// connect neither succeeds nor fails until its time runs out.
TEST(TcpTest, ConnectGivesUpWhenNobodyAnswers) {
    // Backlog 0 leaves the accept queue as small as possible.
    LoopbackPort server(/*backlog=*/0);
    ASSERT_NE(server.port, 0);
    // Fill the queue (never accepted).
    ClientSocket filler[2];
    for (auto& f : filler) {
        int error = 0;
        // Results are ignored; these connections only serve to fill the queue.
        Tcp_Connect(f.fd, "127.0.0.1", server.port, 200, &error);
    }
    ClientSocket client;
    int error = 0;
    EXPECT_EQ(Tcp_Connect(client.fd, "127.0.0.1", server.port, 200, &error), -1);
    // The 200 timeout must end in ETIMEDOUT rather than a refusal.
    EXPECT_EQ(error, ETIMEDOUT) << Tcp_ErrorText(error);
}

// Tcp_ErrorText must give the same text as strerror.
TEST(TcpTest, ErrorTextNamesTheError) { EXPECT_EQ(Tcp_ErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED)); }

}  // namespace
}  // namespace kv

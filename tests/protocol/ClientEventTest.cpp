#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvLog.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "ProtocolManager.h"

namespace {

class ClientEventTest : public ::testing::Test {
protected:
    // Without this, a later test could send to a listener that has already closed.
    void TearDown() override { ClientAddress().Clear(); }
};

TEST_F(ClientEventTest, SendsExactlyTheMessageToTheClient) {
    // Each message gets a fresh listener, so one read returns exactly that message.
    for (const char* message : {KV_EVENT_STOP_BY_USER, KV_EVENT_MIRROR_START}) {
        LoopbackServer phone;
        ASSERT_NE(phone.Port(), 0);
        ClientAddress().Set("127.0.0.1", phone.Port());
        EXPECT_EQ(SendClientEvent(message), 0);
        std::string received;
        ASSERT_TRUE(phone.ReadOne(&received, 5000));
        EXPECT_EQ(received, message);
    }
}

TEST_F(ClientEventTest, StopMessageHasTheWireBytes) {
    LoopbackServer phone;
    ClientAddress().Set("127.0.0.1", phone.Port());
    ASSERT_EQ(SendClientEvent(KV_EVENT_STOP_BY_USER), 0);
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    // The first test shows the received text equals the message, so this pins the stop event's
    // text on the wire.
    EXPECT_EQ(received, "POST /eventStopByUser HTTP/1.1\r\n\r\n");
}

TEST_F(ClientEventTest, LongMessageIsCutAt2047Characters) {
    LoopbackServer phone;
    ClientAddress().Set("127.0.0.1", phone.Port());
    // 3000 characters go in; only the first 2047 arrive.
    const std::string message(3000, 'm');
    ASSERT_EQ(SendClientEvent(message.c_str()), 0);
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, std::string(2047, 'm'));
}

TEST_F(ClientEventTest, RefusedPortFailsAndLogsTheReason) {
    // The port has no listener, so connecting is refused.
    LoopbackServer closed(/*listen=*/false);
    ASSERT_NE(closed.Port(), 0);
    ClientAddress().Set("127.0.0.1", closed.Port());
    kv::LogCapture log;
    EXPECT_EQ(SendClientEvent(KV_EVENT_STOP_BY_USER), -1);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, KV_LOG_LEVEL_INFO);
    // rfind at position 0 checks that the text starts with this prefix.
    EXPECT_EQ(entries[0].text.rfind("[connectSocket][", 0), 0u) << entries[0].text;
    EXPECT_NE(entries[0].text.find("]Connect Error: Connection refused!"), std::string::npos) << entries[0].text;
}

struct NoSendCase {
    const char* name;
    const char* ip;
    unsigned port;
    bool message;
};

class ClientEventNoSendTest : public ClientEventTest, public ::testing::WithParamInterface<NoSendCase> {};

// Nothing reaches the listener: a missing message, a cleared client or a
// client address that is not a dotted IPv4 text.
TEST_P(ClientEventNoSendTest, ReturnsFailureAndSendsNothing) {
    const NoSendCase& c = GetParam();
    LoopbackServer phone;
    // Port 1 in a case means "use the listener's port"; 0 and 70000 are used as given.
    ClientAddress().Set(c.ip, c.port == 1 ? phone.Port() : c.port);
    EXPECT_EQ(SendClientEvent(c.message ? KV_EVENT_STOP_BY_USER : nullptr), -1);
    std::string received;
    EXPECT_FALSE(phone.ReadOne(&received, 0));
}

// The lambda names each instance after its case, so a failure shows e.g. "HostName".
INSTANTIATE_TEST_SUITE_P(Cases, ClientEventNoSendTest,
                         ::testing::Values(NoSendCase{"NoMessage", "127.0.0.1", 1, false},
                                           NoSendCase{"NoClient", "", 0, true},
                                           NoSendCase{"PortZero", "127.0.0.1", 0, true},
                                           NoSendCase{"PortTooLarge", "127.0.0.1", 70000, true},
                                           NoSendCase{"HostName", "localhost", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientEventTest, ConnectSocketGivesAConnectedSocket) {
    LoopbackServer phone;
    const int sock = connectSocket("127.0.0.1", phone.Port());
    ASSERT_GE(sock, 0);
    ASSERT_EQ(::send(sock, "x", 1, 0), 1);
    ::close(sock);
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, "x");
}

TEST(ClientAddressTest, SetCutsTheAddressAndClearEmptiesIt) {
    CKvClientAddress address;
    EXPECT_FALSE(address.HasClient());
    // A 100-character address keeps only its first 63 characters.
    address.Set(std::string(100, '1'), 8090);
    EXPECT_EQ(std::string(address.Get().m_acClientIpAddr), std::string(63, '1'));
    EXPECT_TRUE(address.HasClient());
    // Port 0 means no client, even with an address set.
    address.Set("192.168.1.20", 0);
    EXPECT_FALSE(address.HasClient());
    address.Set("192.168.1.20", 8090);
    address.Clear();
    const CKvClientAddress::Value v = address.Get();
    EXPECT_EQ(v.m_unClientPort, 0u);
    // Clear zeroes every byte of the address array, not just the first.
    EXPECT_EQ(std::count(std::begin(v.m_acClientIpAddr), std::end(v.m_acClientIpAddr), '\0'), KV_CLIENT_IP_SIZE);
}

// Readers always see an address together with its own port, never one
// half-written by another thread.
TEST(ClientAddressTest, ReadersSeeConsistentPairs) {
    CKvClientAddress address;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            if (i % 3 == 0)
                address.Set("127.0.0.1", 1111);
            else if (i % 3 == 1)
                address.Set("192.168.100.200", 2222);
            else
                address.Clear();
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const CKvClientAddress::Value v = address.Get();
        const std::string ip = v.m_acClientIpAddr;
        // Only these three pairs are ever written, so any other combination is a read that mixed
        // two writes.
        const bool consistent = (ip.empty() && v.m_unClientPort == 0) || (ip == "127.0.0.1" && v.m_unClientPort == 1111) ||
                                (ip == "192.168.100.200" && v.m_unClientPort == 2222);
        if (!consistent) {
            ADD_FAILURE() << "torn read: " << ip << ":" << v.m_unClientPort;
            // Stops at the first torn read instead of reporting thousands.
            break;
        }
    }
    stop = true;
    writer.join();
}

// Notifications sent from several threads while another thread sets and
// clears the client: each one either fails cleanly or delivers the whole
// message.
TEST_F(ClientEventTest, ConcurrentSendersAndWriter) {
    LoopbackServer phone;
    ASSERT_NE(phone.Port(), 0);
    std::atomic<int> sent{0};
    std::atomic<bool> sendersDone{false};
    std::mutex lock;
    std::vector<std::string> received;  // guarded by lock

    std::thread listener([&] {
        // Runs until the senders are done and no connection is pending; each
        // wait is bounded.
        for (int idle = 0; idle < 50;) {
            std::string content;
            if (phone.ReadOne(&content, 100)) {
                std::lock_guard<std::mutex> guard(lock);
                received.push_back(content);
                idle = 0;
            } else if (sendersDone) {
                break;
            } else {
                ++idle;
            }
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 200 && !sendersDone; ++i) {
            if (i % 2 == 0)
                ClientAddress().Set("127.0.0.1", phone.Port());
            else
                ClientAddress().Clear();
            std::this_thread::yield();
        }
        // Leaves the address set, so senders still running after the loop can still deliver.
        ClientAddress().Set("127.0.0.1", phone.Port());
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (SendClientEvent(KV_EVENT_STOP_BY_USER) == 0) ++sent;
        });
    for (auto& s : senders) s.join();
    writer.join();
    // Set only after the writer has joined, so the listener drains every connection made before it
    // stops.
    sendersDone = true;
    listener.join();

    std::lock_guard<std::mutex> guard(lock);
    // Every reported success must arrive once and complete, and a failure must deliver nothing.
    EXPECT_EQ(static_cast<int>(received.size()), sent.load());
    for (const std::string& r : received) EXPECT_EQ(r, KV_EVENT_STOP_BY_USER);
}

}  // namespace

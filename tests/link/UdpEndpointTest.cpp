// The UDP media endpoint on loopback with real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvNet.h"
#include "KvRTPComm.h"
#include "LogCapture.h"

namespace {

// Turns dotted text into the endpoint's address form. ip starts at 0, so 0 comes back if the
// parser writes nothing.
uint32_t Loopback(const char* text = "127.0.0.1") {
    uint32_t ip = 0;
    kv::Net_ParseIPv4(text, &ip);
    return ip;
}

// A plain socket of the test (no address reuse), bound to loopback.
class Peer {
public:
    // Port 0 lets the system choose, and the chosen port is read back into `port`. Without reuse
    // the bind fails while any socket holds the port, which is what PortFree relies on.
    explicit Peer(uint16_t port = 0, const char* ip = "127.0.0.1", bool reuse = false)
        : m_sock(kv::Net_UdpSocket()) {
        if (reuse && m_sock >= 0) kv::Net_SetReuseAddr(m_sock);
        // ok stays false when either the socket or the bind failed, and port then stays 0.
        ok = m_sock >= 0 && kv::Net_Bind(m_sock, Loopback(ip), port);
        kv::NetAddr4 a;
        if (ok && kv::Net_LocalAddr(m_sock, &a)) this->port = a.port;
    }
    ~Peer() { kv::Net_Close(m_sock); }
    void SendTo(uint16_t port, const std::vector<uint8_t>& d) const {
        kv::NetAddr4 to;
        to.ip = Loopback();
        to.port = port;
        kv::Net_SendTo(m_sock, d.data(), d.size(), to);
    }
    // Waits up to `ms` for one datagram; empty when none came.
    std::vector<uint8_t> Receive(int ms) const {
        std::vector<uint8_t> buf(4096);
        // Any result other than 1, whether a timeout or an error, gives an empty vector, so
        // callers read empty as "nothing came".
        if (kv::Net_WaitReadable(m_sock, ms) != 1) return {};
        const int n = kv::Net_RecvFrom(m_sock, buf.data(), buf.size(), nullptr);
        if (n < 0) return {};
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    bool ok = false;
    uint16_t port = 0;

private:
    int m_sock;
};

// Channel inputs that accept datagrams starting with 0x80 and record all.
struct Inputs {
    struct Seen {
        int channel;
        std::vector<uint8_t> bytes;
    };
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Seen> seen;  // guarded by lock

    // C is the channel this copy serves, fixed at compile time so that one plain function per
    // channel fits the function-pointer table. Every datagram is recorded, accepted or not, before
    // the accept decision is returned.
    template <int C>
    static int Input(void* user, int length, uint8_t* d) {
        auto* self = static_cast<Inputs*>(user);
        {
            std::lock_guard<std::mutex> g(self->lock);
            self->seen.push_back({C, std::vector<uint8_t>(d, d + length)});
        }
        // The notify comes after the guard is released, so a woken waiter does not block on the
        // lock.
        self->cond.notify_all();
        // 1 accepts the datagram and 0 rejects it. Rejected datagrams do not move the learned
        // peer, as RejectedDatagramDoesNotMoveThePeer shows.
        return (length > 0 && d[0] == 0x80) ? 1 : 0;
    }
    // Waits until `count` datagrams were seen (bounded).
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> g(lock);
        // Returns false after 5 seconds without enough datagrams, so a lost datagram fails the
        // assertion instead of hanging the test.
        return cond.wait_for(g, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    }
    // Fills only the three media channels. `user` points back at this object, so it must outlive
    // any endpoint using the table.
    KvUdpInputs Table() {
        KvUdpInputs t;
        t.input[KV_UDP_AUDIO] = &Input<KV_UDP_AUDIO>;
        t.input[KV_UDP_VIDEO] = &Input<KV_UDP_VIDEO>;
        t.input[KV_UDP_VIDEO_NACK] = &Input<KV_UDP_VIDEO_NACK>;
        t.user = this;
        return t;
    }
};

// True when nothing is bound to the loopback port (a bind without reuse succeeds).
bool PortFree(uint16_t port) {
    // The probe's socket closes when it goes out of scope, so a free port is released at once.
    Peer probe(port);
    return probe.ok;
}

class UdpEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A free base port whose P..P+3 are all free; a few tries.
        for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
            uint16_t p = 0;
            {
                // Binding port 0 borrows a system-chosen port, and leaving the scope frees it for
                // the endpoint.
                Peer any;
                if (!any.ok) continue;
                p = any.port;
            }
            // Above 65000, P+3 could wrap past 65535 when cast to uint16_t.
            if (p == 0 || p > 65000) continue;
            bool allFree = true;
            for (uint16_t d = 0; d <= 3; ++d) allFree = allFree && PortFree(static_cast<uint16_t>(p + d));
            if (!allFree) continue;
            // Another process can take a port between the check and Open, hence the retries. base
            // stays 0 until Open returns 1.
            if (endpoint.Open("127.0.0.1", p, inputs.Table()) == 1) base = p;
        }
        ASSERT_NE(base, 0) << "no free ports";
    }
    void TearDown() override { endpoint.Close(); }

    // The video and request sockets sit at P+2 and P+3, and P+1 is left unbound.
    uint16_t Video() const { return static_cast<uint16_t>(base + 2); }
    uint16_t Nack() const { return static_cast<uint16_t>(base + 3); }

    kv::LogCapture log;
    Inputs inputs;
    CKvUdpEndpoint endpoint;
    uint16_t base = 0;
};

// The peer is learned right after the channel input returned: wait for it (bounded).
bool WaitPeerPort(const CKvUdpEndpoint& e, KvUdpChannel c, uint16_t port) {
    // Polls every millisecond for about five seconds.
    for (int i = 0; i < 5000; ++i) {
        if (e.PeerPort(c) == port) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// kGood is accepted by the Inputs channels because its first byte is 0x80; kBad is rejected.
const std::vector<uint8_t> kGood = {0x80, 1, 2, 3};
const std::vector<uint8_t> kBad = {0x00, 9, 9, 9};

TEST_F(UdpEndpointTest, PortsPPlus2PPlus3AndNothingOnPPlus1) {
    EXPECT_FALSE(PortFree(base));
    // Of P..P+3, only P+1 is free while the endpoint is open.
    EXPECT_TRUE(PortFree(static_cast<uint16_t>(base + 1)));
    EXPECT_FALSE(PortFree(Video()));
    EXPECT_FALSE(PortFree(Nack()));
    EXPECT_EQ(endpoint.LocalPort(KV_UDP_AUDIO), base);
    EXPECT_EQ(endpoint.LocalPort(KV_UDP_VIDEO), Video());
    EXPECT_EQ(endpoint.LocalPort(KV_UDP_VIDEO_NACK), Nack());
    for (auto c : {KV_UDP_AUDIO, KV_UDP_VIDEO, KV_UDP_VIDEO_NACK}) EXPECT_TRUE(endpoint.IsThreadAlive(c));
}

TEST_F(UdpEndpointTest, EachSocketFeedsItsChannel) {
    Peer phone;
    phone.SendTo(base, {0x80, 'a'});
    // Each send waits for its arrival before the next one, so the order of `seen` matches the
    // order of the sockets.
    ASSERT_TRUE(inputs.WaitFor(1));
    phone.SendTo(Video(), {0x80, 'v'});
    ASSERT_TRUE(inputs.WaitFor(2));
    phone.SendTo(Nack(), {0x80, 'n'});
    ASSERT_TRUE(inputs.WaitFor(3));
    std::lock_guard<std::mutex> g(inputs.lock);
    EXPECT_EQ(inputs.seen[0].channel, KV_UDP_AUDIO);
    EXPECT_EQ(inputs.seen[1].channel, KV_UDP_VIDEO);
    EXPECT_EQ(inputs.seen[2].channel, KV_UDP_VIDEO_NACK);
    EXPECT_EQ(inputs.seen[1].bytes, (std::vector<uint8_t>{0x80, 'v'}));
}

TEST_F(UdpEndpointTest, NothingIsSentBeforeThePeerIsKnown) {
    // With no peer learned yet, the send hooks return 0 and send nothing.
    EXPECT_EQ(CKvUdpEndpoint::SendVideoNack(static_cast<int>(kGood.size()), kGood.data(), &endpoint), 0);
    Peer phone;
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO, phone.port));
    // The peer is known now, but its request port is not.
    EXPECT_EQ(endpoint.PeerPort(KV_UDP_VIDEO_NACK), 0);
    EXPECT_EQ(CKvUdpEndpoint::SendVideoNack(static_cast<int>(kGood.size()), kGood.data(), &endpoint), 0);
    // Once its peer is known, SendVideo returns the number of bytes it sent.
    EXPECT_EQ(CKvUdpEndpoint::SendVideo(static_cast<int>(kGood.size()), kGood.data(), &endpoint),
              static_cast<int>(kGood.size()));
    EXPECT_EQ(phone.Receive(2000), kGood);
}

TEST_F(UdpEndpointTest, RepliesFollowANewSourcePort) {
    Peer first;
    first.SendTo(Nack(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO_NACK, first.port));
    EXPECT_EQ(endpoint.PeerAddress(), Loopback());
    EXPECT_EQ(endpoint.PeerPort(KV_UDP_VIDEO_NACK), first.port);
    // The static hook takes the endpoint as its user pointer; a length of 3 sends only the first
    // three bytes of kGood.
    CKvUdpEndpoint::SendVideoNack(3, kGood.data(), &endpoint);
    EXPECT_EQ(first.Receive(2000).size(), 3u);

    Peer second;
    second.SendTo(Nack(), kGood);
    ASSERT_TRUE(inputs.WaitFor(2));
    // The latest accepted sender replaces the peer, so replies move to the second port and the
    // first gets nothing within 50 ms.
    EXPECT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO_NACK, second.port));
    CKvUdpEndpoint::SendVideoNack(2, kGood.data(), &endpoint);
    EXPECT_EQ(second.Receive(2000).size(), 2u);
    EXPECT_TRUE(first.Receive(50).empty());
}

TEST_F(UdpEndpointTest, RejectedDatagramDoesNotMoveThePeer) {
    Peer phone;
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO, phone.port));
    Peer stranger;
    // Two rejected datagrams: once the second reached the input, the first
    // was fully handled (one thread reads the socket).
    stranger.SendTo(Video(), kBad);
    stranger.SendTo(Video(), kBad);
    ASSERT_TRUE(inputs.WaitFor(3));
    // Two rejected datagrams from a stranger leave the learned peer unchanged, and replies still
    // go only to the phone.
    EXPECT_EQ(endpoint.PeerPort(KV_UDP_VIDEO), phone.port);
    CKvUdpEndpoint::SendVideo(4, kGood.data(), &endpoint);
    EXPECT_EQ(phone.Receive(2000), kGood);
    EXPECT_TRUE(stranger.Receive(50).empty());
}

// Each socket learns its own peer as a whole address: a datagram on one
// socket never redirects the replies of another, nor pairs one sender's
// address with another's port.
TEST_F(UdpEndpointTest, PeersArePerSocket) {
    Peer phone(0, "127.0.0.2");
    Peer other(0, "127.0.0.3");
    ASSERT_TRUE(phone.ok && other.ok);
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO, phone.port));
    other.SendTo(Nack(), kGood);
    ASSERT_TRUE(inputs.WaitFor(2));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO_NACK, other.port));
    EXPECT_EQ(endpoint.PeerAddress(KV_UDP_VIDEO), Loopback("127.0.0.2"));
    EXPECT_EQ(endpoint.PeerAddress(KV_UDP_VIDEO_NACK), Loopback("127.0.0.3"));
    // Nothing reached the audio socket, so its peer port stays 0 and SendAudio sends nothing.
    EXPECT_EQ(endpoint.PeerPort(KV_UDP_AUDIO), 0);
    CKvUdpEndpoint::SendVideo(4, kGood.data(), &endpoint);
    EXPECT_EQ(phone.Receive(2000), kGood);
    CKvUdpEndpoint::SendVideoNack(3, kGood.data(), &endpoint);
    EXPECT_EQ(other.Receive(2000).size(), 3u);
    EXPECT_EQ(CKvUdpEndpoint::SendAudio(4, kGood.data(), &endpoint), 0);  // nobody spoke to the audio socket
}

// A media port is the endpoint's alone: neither another program asking for
// address reuse nor a second endpoint can bind it beside the first, and the
// second one's failure carries the system's reason.
TEST_F(UdpEndpointTest, PortsAreNotShared) {
    for (uint16_t port : {base, Video(), Nack()}) {
        Peer thief(port, "127.0.0.1", /*reuse=*/true);
        EXPECT_FALSE(thief.ok) << "port " << port;
        Peer thiefAny(port, "0.0.0.0", /*reuse=*/true);
        EXPECT_FALSE(thiefAny.ok) << "port " << port;
    }
    Inputs other;
    CKvUdpEndpoint second;
    // Open returns 0 on failure, and the LastFailure text contains the system's message for the
    // address-in-use error.
    EXPECT_EQ(second.Open("127.0.0.1", base, other.Table()), 0);
    EXPECT_NE(std::string(second.LastFailure().text).find(std::strerror(EADDRINUSE)), std::string::npos)
        << second.LastFailure().text;
}

TEST_F(UdpEndpointTest, OversizedDatagramIsLostAndReadingGoesOn) {
    Peer phone;
    // One byte more than the receive buffer holds, sent ahead of kGood on the same socket.
    std::vector<uint8_t> big(KV_UDP_RECV_BUFFER + 1, 0x80);
    phone.SendTo(Video(), big);
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    std::lock_guard<std::mutex> g(inputs.lock);
    // Only kGood reached the input. The oversized datagram produced a single recv failure line
    // with code -5, and the reading thread carried on.
    ASSERT_EQ(inputs.seen.size(), 1u);
    EXPECT_EQ(inputs.seen[0].bytes, kGood);
    EXPECT_EQ(log.Count("Video socket recv failed:-5!"), 1);
}

TEST_F(UdpEndpointTest, CloseEndsAllThreadsQuietly) {
    Peer phone;
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    // How long Close takes is recorded as a test property, not asserted.
    const auto t0 = std::chrono::steady_clock::now();
    endpoint.Close();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("close_ms", static_cast<int>(ms));
    for (auto c : {KV_UDP_AUDIO, KV_UDP_VIDEO, KV_UDP_VIDEO_NACK}) {
        // After Close, every channel's thread has ended, its socket is closed and its peer is
        // forgotten.
        EXPECT_FALSE(endpoint.IsThreadAlive(c));
        EXPECT_FALSE(endpoint.IsSocketOpen(c));
        EXPECT_EQ(endpoint.PeerPort(c), 0);
    }
    EXPECT_EQ(endpoint.PeerAddress(), 0u);
    EXPECT_EQ(log.CountContaining("recv failed"), 0);
    EXPECT_EQ(log.CountContaining("force close"), 0) << "a thread did not end within its stop wait";
    // The ports are free again, and the hooks send nothing.
    EXPECT_TRUE(PortFree(base));
    EXPECT_TRUE(PortFree(Video()));
    // With the peer forgotten, the hook sends nothing.
    EXPECT_EQ(CKvUdpEndpoint::SendVideo(4, kGood.data(), &endpoint), 0);
}

TEST_F(UdpEndpointTest, OpenAgainAfterClose) {
    endpoint.Close();
    // The same base port can be opened again right after Close.
    ASSERT_EQ(endpoint.Open("127.0.0.1", base, inputs.Table()), 1);
    Peer phone;
    phone.SendTo(base, kGood);
    EXPECT_TRUE(inputs.WaitFor(1));
}

// A sender the filter refuses reaches no channel input, never becomes the
// peer and is counted; the admitted sender goes on as if it were alone.
TEST_F(UdpEndpointTest, SenderFilterDropsBeforeTheChannelsSeeAnything) {
    // The filter is set between Close and Open, so it is in place from the first datagram read.
    endpoint.Close();
    struct Filter {
        // Admits exactly one address: the uint32_t that `user` points at.
        static bool Admit(void* user, uint32_t ip) { return ip == *static_cast<const uint32_t*>(user); }
    };
    const uint32_t admitted = Loopback("127.0.0.1");
    // The const_cast is there only because the user slot is a non-const void*; Admit reads the
    // value without writing it.
    endpoint.SetSenderFilter(&Filter::Admit, const_cast<uint32_t*>(&admitted));
    ASSERT_EQ(endpoint.Open("127.0.0.1", base, inputs.Table()), 1);
    Peer phone;
    Peer stranger(0, "127.0.0.2");
    ASSERT_TRUE(stranger.ok);
    phone.SendTo(Video(), kGood);
    ASSERT_TRUE(inputs.WaitFor(1));
    ASSERT_TRUE(WaitPeerPort(endpoint, KV_UDP_VIDEO, phone.port));
    for (int i = 0; i < 10; ++i) {
        // 10 rounds over three sockets make 30 refused datagrams.
        stranger.SendTo(base, kGood);
        stranger.SendTo(Video(), kGood);
        stranger.SendTo(Nack(), kGood);
    }
    // Datagrams of one socket are read in order: once the phone's marker
    // arrived behind the stranger's, those were all handled.
    for (uint16_t port : {base, Video(), Nack()}) phone.SendTo(port, kGood);
    // Four admitted datagrams: the phone's first one on the video socket plus one marker per
    // socket.
    ASSERT_TRUE(inputs.WaitFor(4));
    // The refusal count may lag behind the markers, so it is polled for up to about five seconds.
    for (int i = 0; i < 5000 && endpoint.RefusedDatagrams() < 30; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(endpoint.RefusedDatagrams(), 30u);
    {
        std::lock_guard<std::mutex> g(inputs.lock);
        EXPECT_EQ(inputs.seen.size(), 4u);
    }
    EXPECT_EQ(endpoint.PeerAddress(), admitted);
    EXPECT_EQ(endpoint.PeerPort(KV_UDP_VIDEO), phone.port);
    CKvUdpEndpoint::SendVideo(4, kGood.data(), &endpoint);
    EXPECT_EQ(phone.Receive(2000), kGood);
    EXPECT_TRUE(stranger.Receive(50).empty());
}

TEST(UdpEndpointOpenTest, VideoPortTakenFailsTheOpen) {
    kv::LogCapture log;
    Inputs inputs;
    Peer blocker;  // bound without reuse: the endpoint cannot share it
    ASSERT_TRUE(blocker.ok);
    // The base port is chosen so that base + 2, the video port, is the blocker's port.
    const uint16_t base = static_cast<uint16_t>(blocker.port - 2);
    CKvUdpEndpoint endpoint;
    EXPECT_EQ(endpoint.Open("127.0.0.1", base, inputs.Table()), 0);
    EXPECT_EQ(log.Count("UdpSocketInit for video media failed with port:" + std::to_string(blocker.port) + "!"), 1);
    // A failed open leaves no audio socket or audio thread behind.
    EXPECT_FALSE(endpoint.IsThreadAlive(KV_UDP_AUDIO));
    EXPECT_FALSE(endpoint.IsSocketOpen(KV_UDP_AUDIO));
}

// A local address passed to UdpSocketInit, and the address the socket should end up bound to.
struct BindCase {
    const char* local;
    const char* bound;
};

class UdpSocketBindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(UdpSocketBindTest, LocalAddress) {
    const BindCase c = GetParam();
    int sock = -1;
    // Port 0 lets the system pick the port, and 0 is the success result.
    ASSERT_EQ(UdpSocketInit(0, c.local, &sock), 0);
    kv::NetAddr4 a;
    ASSERT_TRUE(kv::Net_LocalAddr(sock, &a));
    EXPECT_EQ(kv::Net_FormatIPv4(a.ip), c.bound);
    int rcv = 0;
    EXPECT_TRUE(kv::Net_GetBufferSize(sock, true, &rcv));
    kv::Net_Close(sock);
}

INSTANTIATE_TEST_SUITE_P(Addresses, UdpSocketBindTest,
                         ::testing::Values(BindCase{"", "0.0.0.0"}, BindCase{nullptr, "0.0.0.0"},
                                           BindCase{"239.1.2.3", "0.0.0.0"}, BindCase{"224.0.0.1", "0.0.0.0"},
                                           BindCase{"127.0.0.1", "127.0.0.1"}));

TEST(ExportIpTest, LoopbackProbeGivesLoopback) {
    char out[64];
    // A literal IPv4 probe address yields that same address in out.
    ASSERT_TRUE(GetExportIPAddress(out, sizeof(out), "127.0.0.1"));
    EXPECT_STREQ(out, "127.0.0.1");
}

TEST(ExportIpTest, NamesAreNotLookedUp) {
    kv::LogCapture log;
    char out[64] = "x";
    // A host name is not resolved. The call fails, clears out to an empty string and logs the name
    // once.
    EXPECT_FALSE(GetExportIPAddress(out, sizeof(out), "updates.example.invalid"));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(log.Count("single_ForUrlGetIp failed for url:updates.example.invalid!"), 1);
}

}  // namespace

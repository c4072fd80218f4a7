// The TCP mirror without a window: the byte ring between the receive thread
// and the viewer, the listener's port walk, and whole connections over
// loopback with a stream made by the ffmpeg command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TcpChunkRing.h"
#include "TcpMirror.h"

namespace {

using namespace std::chrono_literals;

// ---- The ring ------------------------------------------------------------------

void Put(CTcpChunkRing& ring, const std::string& bytes, uint32_t arrivalMs) {
    size_t done = 0;
    while (done < bytes.size()) {
        std::span<uint8_t> space = ring.WaitForSpace(bytes.size() - done);
        ASSERT_FALSE(space.empty());
        std::copy_n(bytes.data() + done, space.size(), space.data());
        ring.Commit(space.size(), arrivalMs);
        done += space.size();
    }
}

std::string Get(CTcpChunkRing& ring, size_t size, uint32_t* arrival = nullptr) {
    std::string out(size, '\0');
    const long n = ring.Read(reinterpret_cast<uint8_t*>(out.data()), size, arrival);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(TcpChunkRing, BytesComeOutInOrderAcrossTheWrap) {
    CTcpChunkRing ring(10);
    Put(ring, "abcdefg", 1);
    EXPECT_EQ(Get(ring, 5), "abcde");
    Put(ring, "hijklmn", 2);  // wraps past the end of the buffer
    EXPECT_EQ(Get(ring, 100), "fghijklmn");
}

TEST(TcpChunkRing, EndOnlyAfterTheConnectionEndedAndEverythingWasRead) {
    CTcpChunkRing ring(64);
    Put(ring, "xyz", 1);
    ring.Finish();
    EXPECT_EQ(Get(ring, 2), "xy");
    EXPECT_EQ(Get(ring, 2), "z");
    uint8_t b = 0;
    EXPECT_EQ(ring.Read(&b, 1, nullptr), CTcpChunkRing::kEnd);
}

// An empty ring is not the end of a live stream: the reader waits for the
// next chunk however long the sender pauses.
TEST(TcpChunkRing, AnEmptyRingMakesTheReaderWait) {
    CTcpChunkRing ring(64);
    std::string got;
    std::thread reader([&] { got = Get(ring, 10); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(got.empty());
    Put(ring, "late", 7);
    reader.join();
    EXPECT_EQ(got, "late");
}

// A full ring makes the writer wait instead of dropping anything.
TEST(TcpChunkRing, AFullRingMakesTheWriterWaitAndNothingIsLost) {
    CTcpChunkRing ring(16);
    std::string sent;
    for (int i = 0; i < 200; ++i) sent += static_cast<char>('a' + i % 26);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 7) Put(ring, sent.substr(at, 7), static_cast<uint32_t>(at));
        ring.Finish();
    });
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        uint8_t buf[5];
        const long n = ring.Read(buf, sizeof(buf), nullptr);
        if (n <= 0) break;
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_GE(ring.Chunks(), (sent.size() + 6) / 7);
}

TEST(TcpChunkRing, AbortWakesBothSides) {
    CTcpChunkRing empty(8), full(4);
    Put(full, "abcd", 1);
    long readResult = 1;
    bool spaceEmpty = false;
    std::thread reader([&] {
        uint8_t b = 0;
        readResult = empty.Read(&b, 1, nullptr);
    });
    std::thread writer([&] { spaceEmpty = full.WaitForSpace(4).empty(); });
    std::this_thread::sleep_for(30ms);
    empty.Abort();
    full.Abort();
    reader.join();
    writer.join();
    EXPECT_EQ(readResult, CTcpChunkRing::kAborted);
    EXPECT_TRUE(spaceEmpty);
}

TEST(TcpChunkRing, ReadsCarryTheArrivalOfTheNewestChunkTheyTouch) {
    CTcpChunkRing ring(64);
    Put(ring, "aaaa", 100);
    Put(ring, "bbbb", 200);
    uint32_t arrival = 0;
    EXPECT_EQ(Get(ring, 2, &arrival), "aa");
    EXPECT_EQ(arrival, 100u);
    EXPECT_EQ(Get(ring, 4, &arrival), "aabb");
    EXPECT_EQ(arrival, 200u);
}

// ---- Connections -----------------------------------------------------------------

int Connect(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool SendAll(int s, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends in 20 pieces a few milliseconds apart, as a live sender writes (the
// viewer starts only with a connection's sixth received chunk).
bool SendPaced(int s, const char* data, size_t size) {
    const size_t piece = size / 20 + 1;
    for (size_t at = 0; at < size; at += piece) {
        if (!SendAll(s, data + at, std::min(piece, size - at))) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True when the peer closed the connection within `ms`.
bool ClosedByPeer(int s, int ms) {
    timeval t{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    char b;
    return recv(s, &b, 1, 0) <= 0 && errno != EAGAIN;
}

template <class Pred>
bool WaitUntil(Pred pred, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A 60-frame 320 x 240 H.264 byte stream, made once by the ffmpeg command.
const std::string& Clip() {
    static const std::string clip = [] {
        const std::string path = ::testing::TempDir() + "/tcpmirror_clip.h264";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=30 -frames:v 60 -c:v libx264 "
                                "-preset ultrafast -g 30 -f h264 '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return std::string();
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return clip;
}

class TcpMirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Clip().empty()) GTEST_SKIP() << "the ffmpeg command could not make the clip";
    }
    // Starts on a free port range.
    void Start(KvTcpMirrorAdmitFn admit = nullptr, void* user = nullptr) {
        mirror.SetAdmission(admit, user);
        for (uint16_t p = 41000; p < 60000 && mirror.Port() == 0; p = static_cast<uint16_t>(p + 97))
            if (mirror.StartListener(p) != 0) break;
        ASSERT_NE(mirror.Port(), 0);
    }
    kv::LogCapture log;
    CTcpMirror mirror;
};

// The sender writes in pieces, pauses for 2 s in the middle (a live stream
// that stalls) and closes: every picture is decoded, none is lost to a
// momentarily empty ring.
TEST_F(TcpMirrorTest, AStallingSenderLosesNothingAndTheEndEndsTheViewer) {
    Start();
    const int s = Connect(mirror.Port());
    ASSERT_GE(s, 0);
    const std::string& clip = Clip();
    const size_t piece = clip.size() / 40 + 1;
    for (size_t at = 0; at < clip.size(); at += piece) {
        ASSERT_TRUE(SendAll(s, clip.data() + at, std::min(piece, clip.size() - at)));
        std::this_thread::sleep_for(at == 20 * piece ? 2000ms : 10ms);
    }
    close(s);
    ASSERT_TRUE(WaitUntil([&] { return mirror.GetStats().pictures.load() == 60; }))
        << mirror.GetStats().pictures.load();
    EXPECT_EQ(mirror.GetStats().viewers.load(), 1u);
    EXPECT_EQ(mirror.GetStats().bytes.load(), clip.size());
    EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("...videoPlay end...: 0") == 1; }));
}

TEST_F(TcpMirrorTest, TheViewerStartsWithTheSixthChunkOnly) {
    Start();
    const int s = Connect(mirror.Port());
    ASSERT_GE(s, 0);
    const std::string& clip = Clip();
    size_t at = 0;
    for (int i = 0; i < 5; ++i, at += 100) {
        ASSERT_TRUE(SendAll(s, clip.data() + at, 100));
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mirror.GetStats().viewers.load(), 0u);  // at most five chunks so far
    ASSERT_TRUE(SendAll(s, clip.data() + at, clip.size() - at));
    EXPECT_TRUE(WaitUntil([&] { return mirror.GetStats().viewers.load() == 1; }));
    close(s);
    EXPECT_TRUE(WaitUntil([&] { return mirror.GetStats().pictures.load() == 60; }));
    EXPECT_EQ(mirror.GetStats().viewers.load(), 1u);
}

TEST_F(TcpMirrorTest, ASecondConnectionIsRefusedAndTheFirstGoesOnThenANewOneStartsAfresh) {
    Start();
    const std::string& clip = Clip();
    const int first = Connect(mirror.Port());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(SendPaced(first, clip.data(), clip.size() / 2));
    ASSERT_TRUE(WaitUntil([&] { return mirror.GetStats().accepted.load() == 1; }));
    const int second = Connect(mirror.Port());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(ClosedByPeer(second, 5000));
    close(second);
    EXPECT_EQ(mirror.GetStats().refusedBusy.load(), 1u);
    EXPECT_EQ(log.CountContaining("a mirror connection is active"), 1);
    ASSERT_TRUE(SendPaced(first, clip.data() + clip.size() / 2, clip.size() - clip.size() / 2));
    close(first);
    ASSERT_TRUE(WaitUntil([&] { return mirror.GetStats().pictures.load() == 60; }));

    // The connection has ended: the next one is a new cycle.
    ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("...videoPlay end...") == 1; }));
    const int third = Connect(mirror.Port());
    ASSERT_GE(third, 0);
    ASSERT_TRUE(SendPaced(third, clip.data(), clip.size()));
    close(third);
    EXPECT_TRUE(WaitUntil([&] { return mirror.GetStats().pictures.load() == 120; }));
    EXPECT_EQ(mirror.GetStats().accepted.load(), 2u);
    EXPECT_EQ(mirror.GetStats().viewers.load(), 2u);
}

TEST_F(TcpMirrorTest, RefusedPeersAreClosedAtOnce) {
    struct Refuse {
        static bool No(void* calls, uint32_t ip) {
            static_cast<std::atomic<int>*>(calls)->fetch_add(1);
            return ntohl(ip) != INADDR_LOOPBACK;
        }
    };
    std::atomic<int> calls{0};
    Start(&Refuse::No, &calls);
    const int s = Connect(mirror.Port());
    ASSERT_GE(s, 0);
    SendAll(s, Clip().data(), 1000);
    EXPECT_TRUE(ClosedByPeer(s, 5000));
    close(s);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(mirror.GetStats().refusedUnpaired.load(), 1u);
    EXPECT_EQ(mirror.GetStats().accepted.load(), 0u);
    EXPECT_EQ(log.CountContaining("Refused TCP mirror connection from unpaired 127.0.0.1"), 1);
}

// With P .. P + 3 taken the listener binds P + 4, logging the tries.
TEST(TcpMirrorListener, WalksPastTakenPorts) {
    kv::LogCapture log;
    std::vector<int> held;
    uint16_t base = 0;
    // Below the kernel's ephemeral range (32768 on), so that the connections
    // of tests running beside this one cannot take base + 4 meanwhile; base + 4
    // must be free too, and is let go before the listener starts.
    for (uint16_t p = 24000; p < 32000 && base == 0; p = static_cast<uint16_t>(p + 53)) {
        std::vector<int> socks;
        for (uint16_t d = 0; d < 5; ++d) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(p + d));
            at.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(s, 1) != 0) {
                close(s);
                break;
            }
            socks.push_back(s);
        }
        if (socks.size() == 5) {
            base = p;
            close(socks.back());
            socks.pop_back();
            held = socks;
        } else {
            for (int s : socks) close(s);
        }
    }
    ASSERT_NE(base, 0);
    CTcpMirror mirror;
    ASSERT_EQ(mirror.StartListener(base), 0);
    EXPECT_EQ(mirror.Port(), base + 4);
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(log.Count("itry=" + std::to_string(10 - i) + ", iTcpMirrorPort=" + std::to_string(base + i)), 1) << i;
    mirror.Teardown();
    for (int s : held) close(s);
}

}  // namespace

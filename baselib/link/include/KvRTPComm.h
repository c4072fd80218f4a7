#pragma once
// UDP media endpoint of a media process: three sockets on consecutive ports
// of the local address, one receive thread per socket, the send hooks of the
// channels, and the peer address learned from accepted datagrams.
//
//   port P      audio          "AudioRecvThr"      -> audio channel input
//   port P + 1  (never opened: the audio request channel has no socket)
//   port P + 2  video          "VideoRecvThr"      -> video channel input
//   port P + 3  video request  "VideoNackRecvThr"  -> video request channel input
//
// Shut-down runs in two phases, so that the owner can stop the communicator
// in between: ShutdownSockets (closing set, flags cleared, sockets shut and
// marked closed, peer forgotten), then CloseThreads (each thread ends within
// one 100 ms wait; the sockets are released once nobody reads them).
//
// Threads: each socket is read by its own thread; the send hooks run on the
// threads that send reports and requests. The peer address and ports are
// single atomic words written by the receive threads and read by the hooks.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KvCommon.h"
#include "KvThread.h"

namespace kv {
struct NetAddr4;
}

constexpr int KV_UDP_SOCKET_BUFFER = 1048576;  // 1 MiB send and receive buffers
constexpr int KV_UDP_RECV_BUFFER = 2048;       // largest datagram read
constexpr int KV_UDP_WAIT_MS = 100;            // bound of one readability wait
constexpr int KV_UDP_READ_FAILED = -5;
constexpr int KV_UDP_BATCH = 16;               // datagrams taken per wake-up when several are queued

enum KvUdpChannel : int {
    KV_UDP_AUDIO = 0,
    KV_UDP_VIDEO = 1,
    KV_UDP_VIDEO_NACK = 2,
    KV_UDP_CHANNELS = 3,
};

// A channel input of the communicator: 1 when the channel accepted the datagram.
typedef int (*KvUdpInputFunc)(void* user, int length, uint8_t* datagram);
// Observer of every datagram a receive thread reads, called on that thread
// just before the channel input sees it (diagnostic tools time arrivals).
typedef void (*KvUdpTapFunc)(void* user, KvUdpChannel channel, const uint8_t* datagram, int length);
// Admission of a datagram by its sender (IPv4 address in network order),
// asked on the receive thread before anything reads the datagram: false drops
// it uncounted by the link (the filter keeps its own count) and it never
// becomes the peer.
typedef bool (*KvUdpSenderFilterFunc)(void* user, uint32_t senderIp);

struct KvUdpInputs {
    KvUdpInputFunc input[KV_UDP_CHANNELS] = {nullptr, nullptr, nullptr};
    void* user = nullptr;
};

// Makes a bound, non-blocking IPv4 UDP socket with 1 MiB buffers. An empty
// or multicast local address binds to any address. 0, or -1 with the socket
// closed (logged).
int UdpSocketInit(uint16_t port, const char* localAddr, int* sockOut, KvFailure* failure = nullptr);

// Default probe for the outbound address: a public IPv4 literal, so that no
// name is ever looked up. Connecting a UDP socket sends nothing.
constexpr const char* KV_EXPORT_IP_PROBE_DEFAULT = "8.8.8.8";
constexpr uint16_t KV_EXPORT_IP_PROBE_PORT = 9990;

// Dotted text of the local address used for outbound traffic, through the
// route to `probeHost` (an IPv4 literal from the configuration; none or empty
// means the default). false when it cannot be found (logged).
bool GetExportIPAddress(char* out, size_t outLen, const char* probeHost = nullptr);

class CKvUdpEndpoint {
public:
    CKvUdpEndpoint();
    virtual ~CKvUdpEndpoint();
    CKvUdpEndpoint(const CKvUdpEndpoint&) = delete;
    CKvUdpEndpoint& operator=(const CKvUdpEndpoint&) = delete;

    // Sockets and threads in the order audio, video, video request. 1, or 0
    // (then everything made is torn down). A video request socket or thread
    // that cannot be made is only a warning.
    int Open(const char* localAddr, uint16_t port, const KvUdpInputs& inputs);
    // Shut-down steps 1-3 (any thread).
    void ShutdownSockets();
    // Shut-down step 4: ends the three threads, then releases the sockets.
    void CloseThreads();
    void Close() {
        ShutdownSockets();
        CloseThreads();
    }

    // Send hooks, with the endpoint as user value: bytes sent, 0 when not
    // sent for want of an open socket or a peer, -1 when the send failed.
    static int SendAudio(int length, const uint8_t* bytes, void* endpoint);
    static int SendVideo(int length, const uint8_t* bytes, void* endpoint);
    static int SendVideoNack(int length, const uint8_t* bytes, void* endpoint);

    // Receive tap; set before Open (the threads read it when they start).
    void SetReceiveTap(KvUdpTapFunc tap, void* user) {
        m_pTap = tap;
        m_pTapUser = user;
    }

    // Sender filter; set before Open (the threads read it when they start).
    // None admits every sender.
    void SetSenderFilter(KvUdpSenderFilterFunc filter, void* user) {
        m_pFilter = filter;
        m_pFilterUser = user;
    }
    // Datagrams the sender filter refused since construction (any thread).
    uint64_t RefusedDatagrams() const { return m_ullRefused.load(std::memory_order_relaxed); }

    // The peer learned on one socket (address in network order, port); each
    // socket has its own, learned as a whole from its accepted datagrams.
    uint32_t PeerAddress(KvUdpChannel c) const { return PeerIp(m_ullPeer[c].load(std::memory_order_relaxed)); }
    uint16_t PeerPort(KvUdpChannel c) const { return PeerPortOf(m_ullPeer[c].load(std::memory_order_relaxed)); }
    // 0 when no socket has learned a peer yet, else the address of one that has.
    uint32_t PeerAddress() const {
        for (const auto& p : m_ullPeer)
            if (const uint32_t ip = PeerIp(p.load(std::memory_order_relaxed))) return ip;
        return 0;
    }
    uint16_t LocalPort(KvUdpChannel c) const { return m_usLocalPort[c]; }
    bool IsSocketOpen(KvUdpChannel c) const { return m_nSocket[c].load(std::memory_order_acquire) >= 0; }
    bool IsThreadAlive(KvUdpChannel c) const { return m_thread[c].IsAlive(); }
    bool IsClosing() const { return m_bClosing.load(std::memory_order_acquire); }
    // Why the last Open failed (owner thread; cleared by each Open).
    const KvFailure& LastFailure() const { return m_failure; }

private:
    static int RecvThread(void* self, void* channel);
    static void StopThread(void* self, void* channel);
    int Send(KvUdpChannel c, int length, const uint8_t* bytes);
    // Waits (100 ms at a time) and reads; see the receive loop.
    int ReadDatagrams(KvUdpChannel c, int sock, uint8_t* const* bufs, int* lengths, kv::NetAddr4* from);
    bool MakeSocket(KvUdpChannel c, uint16_t port, const char* localAddr);
    bool StartThread(KvUdpChannel c, const char* name);

    std::atomic<int> m_nSocket[KV_UDP_CHANNELS];     // -1 when closed; cleared by ShutdownSockets
    int m_nOwnedSocket[KV_UDP_CHANNELS];              // owner thread: released by CloseThreads
    std::atomic<int> m_nReceiving[KV_UDP_CHANNELS];   // 1 while that thread may run
    // Peer of each socket: address (network order) << 16 | port, 0 = unset.
    // One word, so that a hook never pairs one datagram's address with
    // another's port.
    static uint64_t PeerWord(uint32_t ip, uint16_t port) { return (uint64_t{ip} << 16) | port; }
    static uint32_t PeerIp(uint64_t w) { return static_cast<uint32_t>(w >> 16); }
    static uint16_t PeerPortOf(uint64_t w) { return static_cast<uint16_t>(w & 0xffff); }
    std::atomic<uint64_t> m_ullPeer[KV_UDP_CHANNELS];
    char m_acLocalAddr[64] = {};                      // owner thread
    uint16_t m_usLocalPort[KV_UDP_CHANNELS] = {};     // owner thread
    std::atomic<bool> m_bClosing{true};
    KvUdpInputs m_inputs;                             // set before the threads start
    KvFailure m_failure;                              // owner thread
    KvUdpTapFunc m_pTap = nullptr;                    // owner, before Open
    void* m_pTapUser = nullptr;
    KvUdpSenderFilterFunc m_pFilter = nullptr;        // owner, before Open
    void* m_pFilterUser = nullptr;
    std::atomic<uint64_t> m_ullRefused{0};
    CKvThread m_thread[KV_UDP_CHANNELS];              // owner thread
};

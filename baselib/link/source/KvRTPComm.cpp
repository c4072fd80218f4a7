/*
 * Sets up UDP sockets and a three-channel receive endpoint. UdpSocketInit creates a socket, sizes
 * its buffers, binds it and makes it non-blocking. GetExportIPAddress finds the local address the
 * system would use toward a probe host. CKvUdpEndpoint opens audio, video and request sockets on
 * port, port + 2 and port + 3, each with a receive thread. Each thread reads batches, filters by
 * sender, taps, passes the datagram to the channel input, and records the sender as that channel's
 * peer when the input returns 1. Send replies only to that learned peer. Closing takes two calls:
 * ShutdownSockets stops and wakes the readers, and CloseThreads joins them and closes the
 * descriptors.
 */
#include "KvRTPComm.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "KvLog.h"
#include "KvMessage.h"
#include "KvNet.h"

namespace {

inline void* ChannelArg(KvUdpChannel c) { return reinterpret_cast<void*>(static_cast<intptr_t>(c)); }
inline KvUdpChannel ArgChannel(void* p) { return static_cast<KvUdpChannel>(reinterpret_cast<intptr_t>(p)); }

// A failure only logs a warning; the socket is still used with whatever size it has.
void SetBuffer(int sock, bool receive) {
    const int want = KV_UDP_SOCKET_BUFFER;
    if (!kv::Net_SetBufferSize(sock, receive, want)) {
        if (receive)
            KVLOG_WARN("setsockopt SO_RCVBUF set to:%d failed!!", want);
        else
            KVLOG_WARN("setsockopt SO_SNDBUF set to:%d failed!", want);
        return;
    }
    int real = 0;
    if (!kv::Net_GetBufferSize(sock, receive, &real)) {
        if (receive)
            KVLOG_WARN("getsockopt SO_RCVBUF(set:%d) failed!", want);
        else
            KVLOG_WARN("getsockopt SO_SNDBUF(set:%d) failed!", want);
        return;
    }
    // Linux reports twice the size asked for (it counts its own overhead),
    // and caps the request at the system maximum.
    if (real < want) {
        if (receive)
            KVLOG_WARN("Warining: Try to setsockopt SO_RCVBUF to:%d failed, real:%d!", want, real);
        else
            KVLOG_WARN("Warining: Try to setsockopt SO_SNDBUF to:%d failed, real:%d!", want, real);
    }
}

// ipNet is in network byte order; first octets 224 to 239 are the multicast range.
bool IsMulticast(uint32_t ipNet) {
    const uint8_t first = static_cast<uint8_t>(ipNet & 0xff);  // network order: first octet in the low byte
    return first >= 224 && first <= 239;
}

}  // namespace

// Returns 0 with the socket on success, or -1 with *sockOut invalid and failure filled in if
// given. Port 0 lets the system choose.
int UdpSocketInit(uint16_t port, const char* localAddr, int* sockOut, KvFailure* failure) {
    if (sockOut) *sockOut = kv::KV_INVALID_SOCKET;
    const int sock = kv::Net_UdpSocket();
    if (sock == kv::KV_INVALID_SOCKET) {
        const int err = kv::Net_LastError();
        KVLOG_ERROR("create socket error, return %d", sock);
        if (failure) failure->Set(err, "cannot create a UDP socket: %s", std::strerror(err));
        return -1;
    }
    SetBuffer(sock, /*receive=*/true);
    SetBuffer(sock, /*receive=*/false);
    // No address reuse: a media port belongs to this socket alone. With
    // reuse, another local program could bind the same port beside it and
    // take the datagrams meant for it; a taken port fails the bind instead.
    // There is nothing to turn off for ICMP port-unreachable: on Linux an
    // unconnected UDP socket does not report it, so a peer that has gone away
    // never makes later reads fail.
    uint32_t ip = 0;  // any address
    if (localAddr && localAddr[0]) {
        uint32_t parsed = 0;
        // An address that does not parse, or a multicast one, falls back to any address instead of
        // failing the call.
        if (kv::Net_ParseIPv4(localAddr, &parsed) && !IsMulticast(parsed)) ip = parsed;
    }
    // Each failure after creation closes the socket before returning, so nothing is left open.
    if (!kv::Net_Bind(sock, ip, port)) {
        const int err = kv::Net_LastError();
        kv::Net_Close(sock);
        KVLOG_ERROR("bind error = %d, with port:%d", err, port);
        if (failure)
            failure->Set(err, "cannot bind UDP port %d on %s: %s", port,
                         (localAddr && localAddr[0]) ? localAddr : "any address", std::strerror(err));
        return -1;
    }
    if (!kv::Net_SetNonBlocking(sock)) {
        const int err = kv::Net_LastError();
        kv::Net_Close(sock);
        KVLOG_ERROR("Set socket to unblock failed!! errno=%d", err);
        if (failure) failure->Set(err, "cannot make UDP port %d non-blocking: %s", port, std::strerror(err));
        return -1;
    }
    if (sockOut) *sockOut = sock;
    return 0;
}

// Returns false with out empty on failure. Connecting a UDP socket sends nothing; it only makes
// the system pick a route and a local address, which is then read back.
bool GetExportIPAddress(char* out, size_t outLen, const char* probeHost) {
    if (!out || outLen == 0) return false;
    out[0] = '\0';
    // A null or empty probe host uses the default.
    const char* host = (probeHost && probeHost[0]) ? probeHost : KV_EXPORT_IP_PROBE_DEFAULT;
    const int sock = kv::Net_UdpSocket();
    if (sock == kv::KV_INVALID_SOCKET) {
        KVLOG_ERROR("Get Export IP address failed!");
        return false;
    }
    // Only address literals are taken: no name is looked up.
    kv::NetAddr4 probe;
    probe.port = KV_EXPORT_IP_PROBE_PORT;
    if (!kv::Net_ParseIPv4(host, &probe.ip)) {
        KVLOG_ERROR("single_ForUrlGetIp failed for url:%s!", host);
        kv::Net_Close(sock);
        return false;
    }
    kv::NetAddr4 local;
    if (!kv::Net_Connect(sock, probe) || !kv::Net_LocalAddr(sock, &local)) {
        KVLOG_ERROR("Get Export IP address failed!");
        kv::Net_Close(sock);
        return false;
    }
    kv::Net_Shutdown(sock);
    kv::Net_Close(sock);
    const std::string text = kv::Net_FormatIPv4(local.ip);
    // The text is cut to fit outLen, always ending in a terminating byte.
    std::strncpy(out, text.c_str(), outLen - 1);
    out[outLen - 1] = '\0';
    return true;
}

// Every channel starts with no socket, no running thread and no peer.
CKvUdpEndpoint::CKvUdpEndpoint() {
    for (int i = 0; i < KV_UDP_CHANNELS; ++i) {
        m_nSocket[i].store(kv::KV_INVALID_SOCKET);
        m_nOwnedSocket[i] = kv::KV_INVALID_SOCKET;
        m_nReceiving[i].store(0);
        m_ullPeer[i].store(0);
    }
    m_thread[KV_UDP_AUDIO].SetName("AudioRecvThr");
    m_thread[KV_UDP_VIDEO].SetName("VideoRecvThr");
    m_thread[KV_UDP_VIDEO_NACK].SetName("VideoNackRecvThr");
}

CKvUdpEndpoint::~CKvUdpEndpoint() { Close(); }

// The socket is kept twice: m_nOwnedSocket stays until CloseThreads closes it, while m_nSocket is
// what the threads and Send read, and ShutdownSockets clears it early.
bool CKvUdpEndpoint::MakeSocket(KvUdpChannel c, uint16_t port, const char* localAddr) {
    int sock = kv::KV_INVALID_SOCKET;
    if (UdpSocketInit(port, localAddr, &sock, &m_failure) != 0) return false;
    m_nOwnedSocket[c] = sock;
    m_usLocalPort[c] = port;
    m_nSocket[c].store(sock, std::memory_order_release);
    return true;
}

// The flag is raised before Create so the thread's loop does not end at once, and lowered again if
// the thread does not start; only a return of 1 counts as started.
bool CKvUdpEndpoint::StartThread(KvUdpChannel c, const char* name) {
    m_thread[c].SetName(name);
    m_nReceiving[c].store(1, std::memory_order_release);
    if (m_thread[c].Create(&CKvUdpEndpoint::RecvThread, &CKvUdpEndpoint::StopThread, this, ChannelArg(c)) != 1) {
        m_nReceiving[c].store(0);
        return false;
    }
    return true;
}

// Returns 1 once audio and video are up; the request channel is optional and its failure only logs
// a warning. A second Open while open is refused. The port bound keeps port + 3 within 16 bits.
int CKvUdpEndpoint::Open(const char* localAddr, uint16_t port, const KvUdpInputs& inputs) {
    m_failure.Clear();
    if (!m_bClosing.load()) {
        m_failure.Set(0, "the UDP endpoint is already open");
        return 0;
    }
    if (port == 0 || port > 65532) {
        m_failure.Set(0, "media port %d is outside 1..65532", port);
        return 0;
    }
    m_inputs = inputs;
    std::strncpy(m_acLocalAddr, localAddr ? localAddr : "", sizeof(m_acLocalAddr) - 1);
    m_acLocalAddr[sizeof(m_acLocalAddr) - 1] = '\0';
    // Each channel learns its peer from its first accepted datagram, so Send stays silent until
    // then.
    for (auto& p : m_ullPeer) p.store(0);
    // Marked open before the threads start, since ReadDatagrams returns at once while closing.
    m_bClosing.store(false, std::memory_order_release);

    const uint16_t audioPort = port;
    const uint16_t videoPort = static_cast<uint16_t>(port + 2);
    const uint16_t nackPort = static_cast<uint16_t>(port + 3);
    if (!MakeSocket(KV_UDP_AUDIO, audioPort, m_acLocalAddr)) {
        KVLOG_ERROR("UdpSocketInit for audio media failed with port:%d!", audioPort);
        Close();
        return 0;
    }
    if (!StartThread(KV_UDP_AUDIO, "AudioRecvThr")) {
        KVLOG_ERROR("m_AudioRecvThread create failed!");
        m_failure.Set(0, "cannot start the audio receive thread");
        Close();
        return 0;
    }
    if (!MakeSocket(KV_UDP_VIDEO, videoPort, m_acLocalAddr)) {
        KVLOG_ERROR("UdpSocketInit for video media failed with port:%d!", videoPort);
        Close();
        return 0;
    }
    if (!StartThread(KV_UDP_VIDEO, "VideoRecvThr")) {
        KVLOG_ERROR("m_VideoRecvThread create failed!");
        m_failure.Set(0, "cannot start the video receive thread");
        Close();
        return 0;
    }
    if (!MakeSocket(KV_UDP_VIDEO_NACK, nackPort, m_acLocalAddr)) {
        KVLOG_WARN("UdpSocketInit for video nack failed with port:%d!", nackPort);
    } else if (!StartThread(KV_UDP_VIDEO_NACK, "VideoNackRecvThr")) {
        KVLOG_WARN("m_VideoNackRecvThread create failed!");
    }
    return 1;
}

// The first half of closing, to be followed by CloseThreads: for each channel the flag drops, the
// socket slot is emptied so Send and the loop see no socket, and the shutdown wakes a reader
// inside a wait.
void CKvUdpEndpoint::ShutdownSockets() {
    m_bClosing.store(true, std::memory_order_release);
    for (KvUdpChannel c : {KV_UDP_VIDEO, KV_UDP_VIDEO_NACK, KV_UDP_AUDIO}) {
        m_nReceiving[c].store(0, std::memory_order_release);
        const int sock = m_nSocket[c].exchange(kv::KV_INVALID_SOCKET, std::memory_order_acq_rel);
        // The descriptor itself is released only after its thread has ended,
        // so that its number cannot be reused under a reader still inside a
        // wait. Shutting it down wakes that reader at once.
        if (sock != kv::KV_INVALID_SOCKET) kv::Net_Shutdown(sock);
    }
    // Clearing the peers stops Send at once.
    for (auto& p : m_ullPeer) p.store(0);
    m_acLocalAddr[0] = '\0';
}

// Joins each thread, then clears the peers and closes the owned descriptors; ShutdownSockets, run
// first, is what wakes threads blocked in a wait.
void CKvUdpEndpoint::CloseThreads() {
    for (KvUdpChannel c : {KV_UDP_VIDEO, KV_UDP_VIDEO_NACK, KV_UDP_AUDIO}) m_thread[c].Close();
    // A thread that was inside its channel input while the peer was cleared
    // may have learned it again; with every thread ended it is cleared for good.
    for (auto& p : m_ullPeer) p.store(0);
    for (int c = 0; c < KV_UDP_CHANNELS; ++c) {
        if (m_nOwnedSocket[c] != kv::KV_INVALID_SOCKET) kv::Net_Close(m_nOwnedSocket[c]);
        m_nOwnedSocket[c] = kv::KV_INVALID_SOCKET;
        m_usLocalPort[c] = 0;
    }
}

// Only lowers the flag; the read loop sees it on its next pass.
void CKvUdpEndpoint::StopThread(void* self, void* channel) {
    static_cast<CKvUdpEndpoint*>(self)->m_nReceiving[ArgChannel(channel)].store(0, std::memory_order_release);
}

// Returns the number of datagrams read, 0 once a stop or close is seen, or KV_UDP_READ_FAILED on
// an error that cannot be retried; timeouts and retryable errors just loop.
int CKvUdpEndpoint::ReadDatagrams(KvUdpChannel c, int sock, uint8_t* const* bufs, int* lengths, kv::NetAddr4* from) {
    for (;;) {
        if (m_bClosing.load(std::memory_order_acquire) || !m_nReceiving[c].load(std::memory_order_acquire)) return 0;
        const int ready = kv::Net_WaitReadable(sock, KV_UDP_WAIT_MS);
        if (ready == 0) continue;
        if (ready < 0) {
            if (kv::Net_IsRetryable(kv::Net_LastError())) continue;
            return KV_UDP_READ_FAILED;
        }
        // Checked again after waking, since a socket that was shut down also reads as ready.
        if (m_bClosing.load(std::memory_order_acquire)) return 0;
        const int n = kv::Net_RecvBatch(sock, bufs, KV_UDP_RECV_BUFFER, KV_UDP_BATCH, lengths, from);
        if (n > 0) return n;
        if (n < 0 && kv::Net_IsRetryable(kv::Net_LastError())) continue;
        return KV_UDP_READ_FAILED;
    }
}

int CKvUdpEndpoint::RecvThread(void* selfArg, void* channelArg) {
    auto* self = static_cast<CKvUdpEndpoint*>(selfArg);
    const KvUdpChannel c = ArgChannel(channelArg);
    // The socket is read once; if it is already invalid, the loop below never runs.
    const int sock = self->m_nSocket[c].load(std::memory_order_acquire);
    // One block of datagram buffers per thread, for its whole life.
    auto* block = static_cast<uint8_t*>(std::malloc(size_t{KV_UDP_RECV_BUFFER} * KV_UDP_BATCH));
    if (!block) {
        KVLOG_ERROR("Malloc mem for recv failed!");
        return 0;
    }
    uint8_t* bufs[KV_UDP_BATCH];
    for (int i = 0; i < KV_UDP_BATCH; ++i) bufs[i] = block + size_t{KV_UDP_RECV_BUFFER} * i;
    int lengths[KV_UDP_BATCH];
    kv::NetAddr4 from[KV_UDP_BATCH];
    // The input, tap and filter are read once at thread start, so changes made after Open do not
    // reach a running thread.
    const KvUdpInputFunc input = self->m_inputs.input[c];
    const KvUdpTapFunc tap = self->m_pTap;
    void* const tapUser = self->m_pTapUser;
    const KvUdpSenderFilterFunc filter = self->m_pFilter;
    void* const filterUser = self->m_pFilterUser;

    auto logFailure = [&](int result) {
        if (c == KV_UDP_VIDEO)
            KVLOG_ERROR("Video socket recv failed:%d!", result);
        else if (c == KV_UDP_VIDEO_NACK)
            KVLOG_ERROR("Video nack socket recv failed:%d!", result);
    };

    while (sock != kv::KV_INVALID_SOCKET && self->m_nReceiving[c].load(std::memory_order_acquire) &&
           self->m_nSocket[c].load(std::memory_order_acquire) != kv::KV_INVALID_SOCKET) {
        const int n = self->ReadDatagrams(c, sock, bufs, lengths, from);
        // Checked right after the read, so nothing read during shutdown is delivered.
        if (self->m_bClosing.load(std::memory_order_acquire)) break;
        // A failed read is logged for video and requests only, and the thread keeps reading.
        if (n < 0) {
            logFailure(n);
            continue;
        }
        // The units this batch completes wake their message threads once.
        KvMessageWakeBatch wakes;
        for (int i = 0; i < n; ++i) {
            if (lengths[i] < 0) {
                // Longer than the read buffer: lost, like a failed read.
                logFailure(KV_UDP_READ_FAILED);
                continue;
            }
            if (self->m_bClosing.load(std::memory_order_acquire)) break;
            // The filter sees only the sender's IP; refused datagrams are counted.
            if (filter && !filter(filterUser, from[i].ip)) {
                self->m_ullRefused.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // The tap sees every datagram that passed the filter, whether the input accepts it or
            // not.
            if (tap) tap(tapUser, c, bufs[i], lengths[i]);
            // The peer is learned only when the input returns 1 and the endpoint is not closing,
            // so a rejected datagram cannot redirect replies; a later accepted datagram from
            // another address replaces the peer.
            if (input && input(self->m_inputs.user, lengths[i], bufs[i]) == 1 &&
                !self->m_bClosing.load(std::memory_order_acquire)) {
                self->m_ullPeer[c].store(PeerWord(from[i].ip, from[i].port), std::memory_order_relaxed);
            }
        }
    }
    std::free(block);
    return 0;
}

// Returns the bytes sent; 0 when there is no socket, the endpoint is closing or no peer is known
// (IP or port 0); -1 for bad input or a send error.
int CKvUdpEndpoint::Send(KvUdpChannel c, int length, const uint8_t* bytes) {
    if (!bytes || length <= 0) {
        KVLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<const void*>(bytes), length);
        return -1;
    }
    const int sock = m_nSocket[c].load(std::memory_order_acquire);
    const uint64_t peer = m_ullPeer[c].load(std::memory_order_relaxed);
    const uint32_t ip = PeerIp(peer);
    const uint16_t port = PeerPortOf(peer);
    if (sock == kv::KV_INVALID_SOCKET || m_bClosing.load(std::memory_order_acquire) || ip == 0 || port == 0) return 0;
    kv::NetAddr4 to;
    to.ip = ip;
    to.port = port;
    const int sent = kv::Net_SendTo(sock, bytes, static_cast<size_t>(length), to);
    if (sent < 0) {
        KVLOG_DEBUG("rtp SOCKET send err, ErrNo=%d", kv::Net_LastError());
        return -1;
    }
    return sent;
}

// These static forms match the send hook signature, with the endpoint passed as the hook's user.
int CKvUdpEndpoint::SendAudio(int length, const uint8_t* bytes, void* endpoint) {
    return static_cast<CKvUdpEndpoint*>(endpoint)->Send(KV_UDP_AUDIO, length, bytes);
}

int CKvUdpEndpoint::SendVideo(int length, const uint8_t* bytes, void* endpoint) {
    return static_cast<CKvUdpEndpoint*>(endpoint)->Send(KV_UDP_VIDEO, length, bytes);
}

int CKvUdpEndpoint::SendVideoNack(int length, const uint8_t* bytes, void* endpoint) {
    return static_cast<CKvUdpEndpoint*>(endpoint)->Send(KV_UDP_VIDEO_NACK, length, bytes);
}

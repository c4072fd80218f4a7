/*
 * Implements the UDP wrapper on BSD sockets, converting between NetAddr4 and sockaddr_in at each
 * call and leaving errno for Net_LastError on failure. Readers wait in Net_WaitReadable and read
 * with Net_RecvFrom or Net_RecvBatch; Net_Shutdown wakes them, and only Net_Close frees the
 * descriptor.
 */
#include "KvNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

// The address is already in network order and is stored as it is; only the port is byte-swapped.
sockaddr_in ToSockaddr(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = htons(port);
    return sa;
}

NetAddr4 FromSockaddr(const sockaddr_in& sa) {
    NetAddr4 a;
    a.ip = sa.sin_addr.s_addr;
    a.port = ntohs(sa.sin_port);
    return a;
}

}  // namespace

int Net_LastError() { return errno; }

bool Net_IsRetryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

int Net_UdpSocket() {
    // SOCK_CLOEXEC keeps the socket out of programs started with exec.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s < 0 ? KV_INVALID_SOCKET : s;
}

void Net_Close(int sock) {
    if (sock >= 0) ::close(sock);
}

void Net_Shutdown(int sock) {
    // On an unconnected UDP socket this reports ENOTCONN but still marks the
    // socket shut down and wakes its waiters, which is all we want.
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

bool Net_SetBufferSize(int sock, bool receive, int bytes) {
    return ::setsockopt(sock, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

// Linux doubles the value given to SO_RCVBUF or SO_SNDBUF for its own bookkeeping, so the size
// read back is about twice what was set.
bool Net_GetBufferSize(int sock, bool receive, int* bytes) {
    socklen_t len = sizeof(*bytes);
    return ::getsockopt(sock, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, bytes, &len) == 0;
}

bool Net_SetReuseAddr(int sock) {
    const int on = 1;
    return ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool Net_SetNonBlocking(int sock) {
    // Read-modify-write, so status flags that are already set stay set.
    const int flags = ::fcntl(sock, F_GETFL, 0);
    return flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Net_Bind(int sock, uint32_t ip, uint16_t port) {
    const sockaddr_in sa = ToSockaddr(ip, port);
    return ::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool Net_Connect(int sock, const NetAddr4& to) {
    const sockaddr_in sa = ToSockaddr(to.ip, to.port);
    return ::connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool Net_LocalAddr(int sock, NetAddr4* out) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
    *out = FromSockaddr(sa);
    return true;
}

bool Net_ParseIPv4(const char* text, uint32_t* ip) {
    in_addr a{};
    // A null text, or anything other than a dotted quad, fails, and *ip is then left unchanged.
    if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
    *ip = a.s_addr;
    return true;
}

std::string Net_FormatIPv4(uint32_t ip) {
    // Zero-filled, so a failed conversion returns an empty string.
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

int Net_WaitReadable(int sock, int timeoutMs) {
    pollfd p{};
    p.fd = sock;
    p.events = POLLIN;
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return -1;
    // Any event, including an error or a hang-up, counts as readable, so the following read
    // reports it; an interrupted poll returns -1 with EINTR.
    return r == 0 ? 0 : 1;
}

int Net_RecvFrom(int sock, uint8_t* buf, size_t capacity, NetAddr4* from) {
    sockaddr_in sa{};
    iovec iov{buf, capacity};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg is used rather than recvfrom because msg_flags shows MSG_TRUNC; a truncated datagram
    // returns before *from is written.
    const ssize_t n = ::recvmsg(sock, &msg, 0);
    if (n < 0) return -1;
    if (msg.msg_flags & MSG_TRUNC) return KV_NET_RECV_TRUNCATED;
    if (from) *from = FromSockaddr(sa);
    return static_cast<int>(n);
}

int Net_RecvBatch(int sock, uint8_t* const* bufs, size_t capacity, int count, int* lengths, NetAddr4* from) {
    constexpr int kMax = 64;
    // Capped at 64 to fit the stack arrays; bufs, lengths and from need at least the capped count
    // of entries.
    if (count > kMax) count = kMax;
    mmsghdr msgs[kMax];
    iovec iovs[kMax];
    sockaddr_in addrs[kMax];
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        iovs[i] = iovec{bufs[i], capacity};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
    }
    // With nothing queued, this gives -1 and EAGAIN, which Net_IsRetryable accepts.
    const int n = ::recvmmsg(sock, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        lengths[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? KV_NET_RECV_TRUNCATED : static_cast<int>(msgs[i].msg_len);
        from[i] = FromSockaddr(addrs[i]);
    }
    return n;
}

int Net_SendTo(int sock, const uint8_t* bytes, size_t length, const NetAddr4& to) {
    const sockaddr_in sa = ToSockaddr(to.ip, to.port);
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
    const ssize_t n = ::sendto(sock, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace kv

/*
 * Small IPv4 TCP helpers over POSIX sockets that report errno-style codes through an optional
 * out-pointer. Tcp_Connect makes the socket non-blocking only for the connect, so it can bound the
 * wait with poll, and then switches it back to blocking mode. Sends use MSG_NOSIGNAL, so writing
 * to a closed peer gives EPIPE rather than SIGPIPE.
 */
#include "KvTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kv {

namespace {

void SetError(int* error, int value) {
    if (error) *error = value;
}

bool SetBlocking(int sock, bool blocking) {
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    // Only O_NONBLOCK is toggled; every other file status flag is kept.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(sock, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish: 0 connected, else its error.
int WaitConnected(int sock, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is recomputed on each pass, so retries after EINTR never stretch the total
        // wait past timeoutMs. A timeoutMs of zero or less gives ETIMEDOUT at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{sock, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ETIMEDOUT;
        int pending = 0;
        socklen_t len = sizeof(pending);
        // Being writable only means the attempt has finished. SO_ERROR gives the outcome: 0 means
        // connected, otherwise an error such as ECONNREFUSED.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return errno;
        return pending;
    }
}

}  // namespace

int Tcp_Socket(int* error) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) SetError(error, errno);
    return s < 0 ? -1 : s;
}

int Tcp_Connect(int sock, const char* ip, uint16_t port, int timeoutMs, int* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (!ip || ::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
        SetError(error, EINVAL);
        return -1;
    }
    if (!SetBlocking(sock, false)) {
        SetError(error, errno);
        return -1;
    }
    int result = 0;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        // A connect that succeeds at once skips the wait entirely.
        result = errno == EINPROGRESS ? WaitConnected(sock, timeoutMs) : errno;
    }
    // Blocking mode is restored even after a failed connect, but its error is reported only when
    // the connect itself succeeded, so the connect error wins.
    if (!SetBlocking(sock, true) && result == 0) result = errno;
    if (result != 0) {
        SetError(error, result);
        return -1;
    }
    return 0;
}

bool Tcp_SetRecvTimeout(int sock, int timeoutMs) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    // For example, 2500 ms becomes 2 s and 500000 µs.
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

long Tcp_Send(int sock, std::span<const uint8_t> bytes, int* error) {
    // send may accept fewer bytes than given; the returned count tells the caller how many went
    // out.
    const ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) SetError(error, errno);
    return n < 0 ? -1 : static_cast<long>(n);
}

void Tcp_Close(int sock) {
    if (sock >= 0) ::close(sock);
}

std::string Tcp_ErrorText(int error) {
    char buf[128];
    // The GNU variant returns the text, which may or may not live in `buf`.
    return ::strerror_r(error, buf, sizeof(buf));
}

}  // namespace kv

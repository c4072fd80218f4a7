#pragma once
// A stand-in for the mirroring phone: a TCP socket on 127.0.0.1 that takes
// the receiver's notifications.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A TCP socket on 127.0.0.1 with a fresh port; listening unless `listen` is
// false (then the kernel refuses connections to the port).
class LoopbackServer {
public:
    explicit LoopbackServer(bool listen = true) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listen && ::listen(m_fd, 64) != 0))
            return;
        m_port = ntohs(a.sin_port);
    }
    ~LoopbackServer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

    // Accepts one pending connection (waiting at most `waitMs`) and reads it
    // to its end. False when none came.
    bool ReadOne(std::string* content, int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return false;
        const int peer = ::accept(m_fd, nullptr, nullptr);
        if (peer < 0) return false;
        content->clear();
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof(buf), 0)) > 0) content->append(buf, static_cast<size_t>(n));
        ::close(peer);
        return true;
    }

    // A connection is waiting to be accepted now. The notification is sent
    // before the handler returns, so this needs no waiting.
    bool HasPending() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};


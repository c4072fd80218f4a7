/*
 * Runs a loopback HTTP server on a port the kernel picks, with one background thread that polls
 * the listening socket, accepts one client at a time and answers it from the route table. Set
 * fills that table and Requests reads the log of asked paths; both share m_lock with the serving
 * thread, which holds it only to record a path and copy a route. The stop flag is checked every 50
 * ms while idle or stalled and once per chunk while generating, so the destructor's join returns
 * soon. If setup fails, m_fd stays -1, no thread starts and Ok() is false.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

LoopbackHttpServer::LoopbackHttpServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port stays 0, so bind takes a free ephemeral port, which getsockname then reads back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Any failing step closes the socket and leaves m_fd at -1, so the destructor has no thread to
    // join and nothing to close.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_fd, 8) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(a.sin_port);
    // The thread starts only after the socket listens and m_port is set.
    m_thread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Stop is raised before the join; without it Serve would loop forever and join would never
    // return.
    m_bStop.store(true);
    if (m_thread.joinable()) m_thread.join();
    // The listening socket closes only after the join, so the thread never polls a closed
    // descriptor.
    if (m_fd >= 0) close(m_fd);
}

void LoopbackHttpServer::Set(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An existing path is replaced; Answer copies the route under the lock, so a change applies
    // from the next request on.
    m_routes[path] = std::move(route);
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy is returned, so callers can search it without holding the lock.
    return m_requests;
}

void LoopbackHttpServer::Serve() {
    while (!m_bStop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms timeout keeps the stop flag checked; timeouts and poll errors both just loop.
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // One client at a time: the next accept waits until this answer is done and the socket is
        // closed.
        Answer(client);
        close(client);
    }
}

namespace {
// send may write only part of the data, so it loops until all is sent; MSG_NOSIGNAL turns a peer
// that hung up into an error instead of SIGPIPE ending the test process.
bool SendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

void LoopbackHttpServer::Answer(int client) {
    std::string head;
    char buf[2048];
    // Reads until the blank line that ends the headers, at most 64 reads of up to 2048 bytes; each
    // read waits up to 2 s, and a timeout or closed peer drops the client without a reply.
    for (int i = 0; i < 64 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    // The path is the text between the first two spaces: "GET /recv/a.txt HTTP/1.1" gives
    // "/recv/a.txt", query string included.
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Every parsed path is logged, unknown ones too, so tests can see attempts that got a 404.
        m_requests.push_back(path);
        const auto it = m_routes.find(path);
        if (it != m_routes.end()) {
            // The route is copied so the lock is released before sending and before generate runs.
            r = it->second;
            found = true;
        }
    }
    if (!found) {
        const char* nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(client, nf, std::strlen(nf));
        return;
    }
    // A stalled route sends no headers; it waits until stop, or until the client closes (readable,
    // then recv returns 0 or less), discarding anything the client sends.
    if (r.stall) {
        while (!m_bStop.load()) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(client, buf, sizeof(buf), 0) <= 0) return;
        }
        return;
    }
    // generatedSize wins over body; the 100 MB route has an empty body and generatedSize
    // 104857600.
    const uint64_t size = r.generatedSize > 0 ? r.generatedSize : r.body.size();
    // Only 200 gets "OK"; every other status, a configured 404 included, gets "Error".
    const std::string status = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Error") +
                               "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(client, status.data(), status.size())) return;
    if (r.generatedSize == 0) {
        SendAll(client, r.body.data(), r.body.size());
        return;
    }
    // Each 64 KiB chunk is filled by generate at its offset: a size of 100 KiB gives 65536 bytes
    // at 0, then 36864 at 65536; stop ends the body short.
    std::vector<char> chunk(64 * 1024);
    for (uint64_t off = 0; off < size && !m_bStop.load();) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
        r.generate(off, chunk.data(), len);
        if (!SendAll(client, chunk.data(), len)) return;
        off += len;
    }
}

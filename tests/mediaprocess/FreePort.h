#pragma once
// A media port P on loopback whose P..P+3 nobody holds right now. The
// endpoint binds with SO_REUSEADDR, which would let two tests share a port
// silently; a plain bind here fails while any socket holds the port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace kv::test {

inline bool UdpPortFree(uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// 0 when none was found among the candidates tried.
inline uint16_t FreeMediaPort() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> slot(0, 7999);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint16_t p = static_cast<uint16_t>(20000 + slot(gen) * 4);
        if (UdpPortFree(p) && UdpPortFree(p + 1) && UdpPortFree(p + 2) && UdpPortFree(p + 3)) return p;
    }
    return 0;
}

}  // namespace kv::test

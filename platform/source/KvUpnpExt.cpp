// Device UUID and control-point authorisation table for the renderer.
#include "KvUpnpExt.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// ---- SHA-1 (FIPS 180-4), only what the name-based UUID needs ---------------

class Sha1 {
public:
    void Update(const unsigned char* data, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            m_block[m_blockLen++] = data[i];
            if (m_blockLen == 64) {
                Compress();
                m_blockLen = 0;
            }
        }
        m_totalBytes += len;
    }

    std::array<unsigned char, 20> Final() {
        const uint64_t bits = m_totalBytes * 8;
        const unsigned char pad80 = 0x80;
        Update(&pad80, 1);
        const unsigned char zero = 0;
        while (m_blockLen != 56) Update(&zero, 1);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        Update(length, 8);
        std::array<unsigned char, 20> out{};
        for (int i = 0; i < 5; ++i) {
            out[4 * i] = static_cast<unsigned char>(m_h[i] >> 24);
            out[4 * i + 1] = static_cast<unsigned char>(m_h[i] >> 16);
            out[4 * i + 2] = static_cast<unsigned char>(m_h[i] >> 8);
            out[4 * i + 3] = static_cast<unsigned char>(m_h[i]);
        }
        return out;
    }

private:
    static uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void Compress() {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = (uint32_t{m_block[4 * i]} << 24) | (uint32_t{m_block[4 * i + 1]} << 16) |
                   (uint32_t{m_block[4 * i + 2]} << 8) | uint32_t{m_block[4 * i + 3]};
        }
        for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = t;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
    }

    uint32_t m_h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    unsigned char m_block[64] = {};
    size_t m_blockLen = 0;
    uint64_t m_totalBytes = 0;
};

// Namespace of our renderer's device UUIDs (a fixed random UUID).
constexpr unsigned char kRendererUuidNamespace[16] = {0x5c, 0x3e, 0x91, 0x0a, 0x7d, 0x42, 0x4b, 0x6e,
                                                      0xa1, 0x28, 0xf4, 0x0d, 0x93, 0x6b, 0x2e, 0x57};

std::string FirstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    }
    return line;
}

std::string MachineIdentity() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = FirstLineOf(path);
        if (!id.empty()) return id;
    }
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return std::string("host:") + host;
    return "unknown-machine";
}

// ---- Authorisation table ----------------------------------------------------

struct AuthorizationTable {
    std::mutex lock;
    std::array<uint32_t, kv::kUpnpAuthorizationMax> addresses{};  // guarded by lock
    size_t count = 0;                                             // guarded by lock
};

AuthorizationTable& Table() {
    static AuthorizationTable table;
    return table;
}

// Strict dotted IPv4 text to a host-order address.
bool ParseIpv4(const char* text, uint32_t* out) {
    if (text == nullptr) return false;
    in_addr addr{};
    if (inet_pton(AF_INET, text, &addr) != 1) return false;
    *out = ntohl(addr.s_addr);
    return true;
}

}  // namespace

namespace kv {

void MakeNameUuid(const unsigned char namespaceUuid[16], std::string_view name, char out[37]) {
    Sha1 sha;
    sha.Update(namespaceUuid, 16);
    sha.Update(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    std::array<unsigned char, 20> digest = sha.Final();
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::snprintf(out, 37,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                  digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                  digest[14], digest[15]);
}

}  // namespace kv

int UpnpGetUuid(char* buffer, int size) {
    if (buffer == nullptr || size < 37) return -1;
    const std::string name = "media-renderer:" + MachineIdentity();
    char uuid[37];
    kv::MakeNameUuid(kRendererUuidNamespace, name, uuid);
    std::memcpy(buffer, uuid, sizeof(uuid));
    return 0;
}

int SetUpnpAuthorizationToken(const char* ipAddress, int enable) {
    uint32_t addr = 0;
    if (!ParseIpv4(ipAddress, &addr)) return 0;
    AuthorizationTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (size_t i = 0; i < t.count; ++i) {
        if (t.addresses[i] != addr) continue;
        if (enable == 0) t.addresses[i] = t.addresses[--t.count];
        return 1;
    }
    if (enable == 0) return 1;
    if (t.count == t.addresses.size()) return 0;
    t.addresses[t.count++] = addr;
    return 1;
}

int CheckUpnpAuthorization(const char* ipAddress) {
    uint32_t addr = 0;
    if (!ParseIpv4(ipAddress, &addr)) return 0;
    AuthorizationTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (size_t i = 0; i < t.count; ++i) {
        if (t.addresses[i] == addr) return 1;
    }
    return 0;
}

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

#include <uuid/uuid.h>

namespace {

// Namespace of our renderer's device UUIDs (a fixed random UUID).
constexpr unsigned char kRendererUuidNamespace[16] = {0x5c, 0x3e, 0x91, 0x0a, 0x7d, 0x42, 0x4b, 0x6e,
                                                      0xa1, 0x28, 0xf4, 0x0d, 0x93, 0x6b, 0x2e, 0x57};

// Returns the first line with trailing CR and space characters removed, or an empty string when
// the file is missing or empty.
std::string FirstLineOf(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    }
    return line;
}

std::string MachineIdentity() {
    // The two files are tried in order and the first non-empty one wins, so the identity stays the
    // same across restarts on one machine.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = FirstLineOf(path);
        if (!id.empty()) return id;
    }
    char host[256] = {};
    // Passing size - 1 into a zeroed buffer keeps a terminator even if the host name is truncated.
    // The "host:" prefix keeps this form apart from a machine id.
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return std::string("host:") + host;
    return "unknown-machine";
}

// ---- Authorisation table ----------------------------------------------------

struct AuthorizationTable {
    std::mutex lock;
    // Only the first `count` entries are live, and their order carries no meaning.
    std::array<uint32_t, kv::kUpnpAuthorizationMax> addresses{};  // guarded by lock
    size_t count = 0;                                             // guarded by lock
};

AuthorizationTable& Table() {
    // A function-local static is built on first use; C++ makes that initialisation thread-safe.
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
    // Name-based (version 5, SHA-1) UUID of RFC 4122.
    uuid_t ns;
    std::memcpy(ns, namespaceUuid, sizeof(ns));
    uuid_t id;
    // The same namespace and name always give the same UUID.
    uuid_generate_sha1(id, ns, name.data(), name.size());
    uuid_unparse_lower(id, out);
}

}  // namespace kv

int UpnpGetUuid(char* buffer, int size) {
    if (buffer == nullptr || size < 37) return -1;
    // The name comes from the machine identity, so every call on one machine returns the same
    // UUID.
    const std::string name = "media-renderer:" + MachineIdentity();
    char uuid[37];
    kv::MakeNameUuid(kRendererUuidNamespace, name, uuid);
    // Copies 36 characters plus the terminator, which is why `size` must be at least 37.
    std::memcpy(buffer, uuid, sizeof(uuid));
    return 0;
}

int SetUpnpAuthorizationToken(const char* ipAddress, int enable) {
    uint32_t addr = 0;
    // Text that is not an IPv4 address returns 0, the same result as a full table.
    if (!ParseIpv4(ipAddress, &addr)) return 0;
    AuthorizationTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (size_t i = 0; i < t.count; ++i) {
        if (t.addresses[i] != addr) continue;
        // Removal moves the last entry into the freed slot: constant time, but order is not kept.
        if (enable == 0) t.addresses[i] = t.addresses[--t.count];
        return 1;
    }
    // Disabling an address that is not in the table still counts as success.
    if (enable == 0) return 1;
    // A full table refuses new addresses and returns 0.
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

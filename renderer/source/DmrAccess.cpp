// Who may control the renderer: the access token that pairs a control
// point, and the caller's address as the action handlers see it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <string>

#include "KvProcess.h"
#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

namespace {

// Access token; guarded by DmrStateLock.
char g_acAccessToken[40];

}  // namespace

void DmrMakeAccessToken(const char* uuid) {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    std::memset(g_acAccessToken, 0, sizeof(g_acAccessToken));
    if (uuid != nullptr) std::memcpy(g_acAccessToken, uuid, std::min<size_t>(std::strlen(uuid), 16));
}

std::string DmrNewSecretToken() {
    // 16 hex digits from the kernel's random source. The device UUID is
    // public (every SSDP message and the description carry it), so a token
    // taken from it would let anyone on the network pair with the screen.
    unsigned char bytes[8] = {};
    if (!kv::SecureRandomBytes(bytes, sizeof(bytes))) return std::string();  // no token: pairing is refused
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

std::string DmrAccessToken() {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    return std::string(g_acAccessToken);
}

int DmrGetAuthorizationToken(char* buffer) {
    if (buffer == nullptr) return -1;
    std::lock_guard<std::mutex> guard(DmrStateLock);
    std::memcpy(buffer, g_acAccessToken, sizeof(g_acAccessToken));
    return 0;
}

void DmrFormatCallerAddress(const sockaddr_storage* address, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (address == nullptr) return;
    char text[INET_ADDRSTRLEN] = {};
    if (address->ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    } else if (address->ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        }
    }
    DmrCopyText(out, size < 65 ? size : 65, text);
}

bool DmrIsLoopbackCaller(const sockaddr_storage* address) {
    if (address == nullptr) return false;
    if (address->ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

DmrCallerKind DmrClassifyCaller(const sockaddr_storage* address) {
    if (DmrIsLoopbackCaller(address)) return DmrCallerKind::Local;
    char text[DMR_CALLER_ADDR_SIZE];
    DmrFormatCallerAddress(address, text, sizeof(text));
    return text[0] != '\0' && CheckUpnpAuthorization(text) == 1 ? DmrCallerKind::Paired : DmrCallerKind::Stranger;
}

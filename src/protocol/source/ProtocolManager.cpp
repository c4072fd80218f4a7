/*
 * Keeps the mirroring phone's address behind a lock and sends that phone one-shot TCP
 * notifications. It also finds the network kind and Wi-Fi name of a local address, and turns a
 * private IPv4 address and a port into a short letter code. SendClientEvent takes one copy of the
 * address and connects through connectSocket, so a concurrent Clear cannot change the target
 * midway. getNetSSIDbyIP works over any IKvAdapterSource, so the system adapters can be swapped
 * for another source. MakeConnectCode checks the address with ParseDotted before doing any
 * arithmetic.
 */
#include "ProtocolManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "KvLog.h"
#include "KvTcp.h"

// ---- Client address -----------------------------------------------------------

void CKvClientAddress::Set(std::string_view ip, unsigned port) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Starting from an empty Value zero-fills the buffer, so the copied text always ends in a
    // zero. A 100-character input keeps its first 63 characters, and byte 63 stays 0.
    m_value = Value{};
    const size_t n = std::min(ip.size(), KV_CLIENT_IP_SIZE - 1);
    std::memcpy(m_value.m_acClientIpAddr, ip.data(), n);
    m_value.m_unClientPort = port;
}

void CKvClientAddress::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_value = Value{};
}

CKvClientAddress::Value CKvClientAddress::Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // The copy is taken under the lock, so the address and the port always come from the same Set
    // or Clear.
    return m_value;
}

bool CKvClientAddress::HasClient() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_value.m_unClientPort != 0 && m_value.m_acClientIpAddr[0] != '\0';
}

CKvClientAddress& ClientAddress() {
    static CKvClientAddress address;
    return address;
}

// ---- Notification -------------------------------------------------------------

int connectSocket(const char* ip, unsigned port) {
    int error = 0;
    const int sock = kv::Tcp_Socket(&error);
    if (sock < 0) {
        KVLOG_INFO("[%s][%d]Socket Error: %s!", "connectSocket", __LINE__, kv::Tcp_ErrorText(error).c_str());
        return -1;
    }
    int rc = -1;
    // Port 0 (no phone recorded) and values above 65535 fail with EINVAL before any connect, and
    // the socket is then closed just as after a failed connect.
    if (port == 0 || port > 0xffff) {
        error = EINVAL;
    } else {
        rc = kv::Tcp_Connect(sock, ip, static_cast<uint16_t>(port), KV_CONNECT_TIMEOUT_MS, &error);
    }
    if (rc != 0) {
        kv::Tcp_Close(sock);
        KVLOG_INFO("[%s][%d]Connect Error: %s!", "connectSocket", __LINE__, kv::Tcp_ErrorText(error).c_str());
        return -1;
    }
    return sock;
}

int SendClientEvent(const char* message) {
    if (!message) return -1;
    // One consistent copy: a Stop on another thread may clear the address
    // while we connect.
    const CKvClientAddress::Value client = ClientAddress().Get();
    // With no phone recorded the port is 0, so connectSocket refuses and this returns -1.
    const int sock = connectSocket(client.m_acClientIpAddr, client.m_unClientPort);
    if (sock < 0) return -1;
    kv::Tcp_SetRecvTimeout(sock, KV_CLIENT_RECV_TIMEOUT_MS);
    char buffer[2048] = {};
    // strncpy into the zeroed 2048-byte buffer keeps at most 2047 characters and leaves the last
    // zero in place, so strlen gives the length sent.
    std::strncpy(buffer, message, sizeof(buffer) - 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    // Only the connect decides the result: once connected, this returns 0 whatever the send
    // reports.
    kv::Tcp_Send(sock, std::span<const uint8_t>(bytes, std::strlen(buffer)), nullptr);
    kv::Tcp_Close(sock);
    return 0;
}

// ---- Network name ---------------------------------------------------------------

int getNetSSIDbyIP(const char* ip, std::span<char, KV_NET_NAME_SIZE> netName, kv::IKvAdapterSource& adapters) {
    std::vector<kv::KvAdapterInfo> list;
    // A list that cannot be read gives 0, even when ip is null.
    if (!adapters.ListAdapters(&list)) {
        KVLOG_INFO("Call to GetAdaptersInfo failed.\n");
        return 0;
    }
    if (!ip) return 0;
    for (const kv::KvAdapterInfo& adapter : list) {
        // Only each adapter's first IPv4 address is compared, as whole text, and the first adapter
        // that matches decides the result.
        if (adapter.ipv4.empty() || adapter.ipv4.front() != ip) continue;
        if (adapter.type == kv::KV_ADAPTER_WIRELESS) {
            const kv::KvWlanResult wlan = adapters.QueryWlan(adapter.name);
            switch (wlan.state) {
                case kv::KvWlanState::kConnected: {
                    // The SSID is bytes; as text it ends at its first zero byte.
                    const size_t text = std::min(wlan.ssid.find('\0'), wlan.ssid.size());
                    // At most 127 bytes are copied, which leaves room for the terminating zero.
                    const size_t len = std::min(text, netName.size() - 1);
                    std::memcpy(netName.data(), wlan.ssid.data(), len);
                    netName[len] = '\0';
                    break;
                }
                case kv::KvWlanState::kNotConnected:
                    KVLOG_INFO("WLAN is not connect!");
                    break;
                case kv::KvWlanState::kFailed:
                    KVLOG_INFO("WlanQueryInterface failed with error: %u\n", static_cast<unsigned>(wlan.error));
                    break;
            }
        }
        // The type is returned for wireless adapters whatever the WLAN query gave; only a
        // connected state writes netName.
        return adapter.type;
    }
    return 0;
}

int getNetSSIDbyIP(const char* ip, std::span<char, KV_NET_NAME_SIZE> netName) {
    return getNetSSIDbyIP(ip, netName, kv::Kv_SystemAdapterSource());
}

// ---- Letter code ------------------------------------------------------------------

namespace {

// Strict dotted quad: four decimal numbers 0..255, nothing else.
bool ParseDotted(const char* ip, int parts[4]) {
    if (!ip) return false;
    const char* p = ip;
    for (int i = 0; i < 4; ++i) {
        // Each part must start with a digit and have one to three digits, so "1234.0.0.1" and
        // ".1.2.3.4" fail, while "010" is read as decimal 10.
        if (*p < '0' || *p > '9') return false;
        int v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (++digits > 3) return false;
        }
        if (v > 255) return false;
        parts[i] = v;
        // Dots are required only between parts; the final check rejects anything after the fourth
        // number.
        if (i < 3 && *p++ != '.') return false;
    }
    return *p == '\0';
}

}  // namespace

bool MakeConnectCode(const char* ip, uint16_t port, std::span<char, KV_CONNECT_CODE_SIZE> code) {
    int n[4];
    if (!ParseDotted(ip, n)) return false;
    KVLOG_INFO("num1=%d, num2=%d, num3=%d, num4=%d, port=%d.", n[0], n[1], n[2], n[3], port);

    // Index of the address within the three private ranges, laid end to end:
    // 10/8 first, then 172.16/12 from 2^24, then 192.168/16 from 2^24 + 2^20.
    int32_t index;
    if (n[0] == 10) {
        index = n[1] * 65536 + n[2] * 256 + n[3];
    } else if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) {
        index = 16777216 + (n[1] - 16) * 65536 + n[2] * 256 + n[3];
    } else if (n[0] == 192 && n[1] == 168) {
        index = 17825792 + n[2] * 256 + n[3];
    } else {
        return false;
    }
    // 17 * 17891328 - 1 is the largest number; 17 * index stays far below 2^31.
    const int32_t number = 17 * index + (static_cast<int32_t>(port) - 49152);
    // The bound is 17 times the 17891328 private addresses, minus one. It is below 26^6, so a code
    // has at most six letters.
    if (number < 0 || number > 304152575) return false;

    char digits[KV_CONNECT_CODE_SIZE];
    int count = 0;
    // Digits come out least significant first: 35 gives 'j' (9) and then 'b' (1), which the next
    // loop reverses into "bj". A number of 0 produces no digits and an empty code.
    for (int32_t v = number; v > 0 && count < static_cast<int>(KV_CONNECT_CODE_SIZE) - 1; v /= 26)
        digits[count++] = static_cast<char>('a' + v % 26);
    for (int i = 0; i < count; ++i) code[i] = digits[count - 1 - i];
    code[count] = '\0';
    return true;
}

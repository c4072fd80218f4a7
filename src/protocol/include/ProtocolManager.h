#pragma once
// The protocol manager: the application's side of the renderer.
//
// This header holds the pieces the start-up and the main window use, and the
// mirroring phone's address with the notification sent to it:
//  - MakeConnectCode: the short letter code of the local address and port;
//  - getNetSSIDbyIP: the kind of network the local address is on, and the
//    Wi-Fi network's name;
//  - connectSocket / SendClientEvent: one short TCP message to the phone.
// The renderer event handling (RenderActionHandle.h) uses the same client
// address.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "KvAdapters.h"

// Size of the client address text (63 characters and the terminating zero).
constexpr size_t KV_CLIENT_IP_SIZE = 64;
// Size of the network name buffer of getNetSSIDbyIP.
constexpr size_t KV_NET_NAME_SIZE = 128;
// Size of the letter code buffer of MakeConnectCode.
constexpr size_t KV_CONNECT_CODE_SIZE = 16;
// How long connectSocket waits for the phone to accept.
constexpr int KV_CONNECT_TIMEOUT_MS = 3000;
// Receive time-out of the notification socket.
constexpr int KV_CLIENT_RECV_TIMEOUT_MS = 1000;

// The notifications for the mirroring phone.
inline constexpr const char* KV_EVENT_MIRROR_START = "POST /eventMirrorStart HTTP/1.1\r\n\r\n";
inline constexpr const char* KV_EVENT_STOP_BY_USER = "POST /eventStopByUser HTTP/1.1\r\n\r\n";

// The phone that started mirroring: its IPv4 address text and notification
// port. Renderer worker threads set and clear it while the mirror window and
// the notification read it, so every access takes the lock and readers get a
// consistent copy of both values.
class CKvClientAddress {
public:
    struct Value {
        char m_acClientIpAddr[KV_CLIENT_IP_SIZE] = {};  // empty: no phone
        unsigned m_unClientPort = 0;                    // 0: no phone
    };

    // Stores the address (cut to 63 characters) and the port.
    void Set(std::string_view ip, unsigned port);
    // Clears the whole address text and sets the port to 0.
    void Clear();
    Value Get() const;
    // A port other than 0 and a non-empty address.
    bool HasClient() const;

private:
    mutable std::mutex m_lock;
    Value m_value;  // guarded by m_lock
};

// The process-wide client address (m_acClientIpAddr, m_unClientPort).
CKvClientAddress& ClientAddress();

// Connects an IPv4 TCP socket to `ip`:`port`, waiting at most 3 seconds.
// Returns the connected (blocking) socket, or -1 after logging why.
int connectSocket(const char* ip, unsigned port);

// Sends `message` (cut to 2047 characters) as the whole content of one TCP
// connection to the client address, reads nothing and closes. 0 sent, -1 no
// message or the phone could not be reached. Safe from any thread.
int SendClientEvent(const char* message);

// The kind of the adapter whose first IPv4 address is `ip`: 6 wired, 71
// wireless (then `netName` receives the SSID as text, when connected), the
// adapter's other kind number, or 0 when no adapter holds the address or the
// list cannot be read. `netName` is otherwise left as it was.
int getNetSSIDbyIP(const char* ip, std::span<char, KV_NET_NAME_SIZE> netName, kv::IKvAdapterSource& adapters);
// The same over the machine's own adapters.
int getNetSSIDbyIP(const char* ip, std::span<char, KV_NET_NAME_SIZE> netName);

// Writes the letter code of a private IPv4 address and a port near 49152
// into `code` ("a".."z" for base-26 digits, most significant first; the code
// number 17 * index + (port - 49152) lets a phone get both back). Returns
// false and leaves `code` untouched when the address is not a private one or
// the number falls out of range.
bool MakeConnectCode(const char* ip, uint16_t port, std::span<char, KV_CONNECT_CODE_SIZE> code);

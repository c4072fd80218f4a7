#pragma once
// IPv4 UDP sockets: the few socket calls the media endpoint needs, so that
// nothing above the platform layer includes the system's socket headers.
//
// Addresses are IPv4 in network byte order; ports in host order. Failures
// return false or -1 and leave the system error number for Net_LastError.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

constexpr int KV_INVALID_SOCKET = -1;

struct NetAddr4 {
    uint32_t ip = 0;    // network byte order; 0 = unset
    uint16_t port = 0;  // host byte order
};

int Net_LastError();
// True for errors after which a wait or read is simply tried again
// (interrupted, would block).
bool Net_IsRetryable(int error);

int Net_UdpSocket();  // socket, or KV_INVALID_SOCKET
void Net_Close(int sock);
// Wakes every thread blocked on the socket (both directions); the socket
// stays allocated until Net_Close.
void Net_Shutdown(int sock);

bool Net_SetBufferSize(int sock, bool receive, int bytes);
bool Net_GetBufferSize(int sock, bool receive, int* bytes);
bool Net_SetReuseAddr(int sock);
bool Net_SetNonBlocking(int sock);
bool Net_Bind(int sock, uint32_t ip, uint16_t port);
bool Net_Connect(int sock, const NetAddr4& to);
bool Net_LocalAddr(int sock, NetAddr4* out);

// Dotted-quad text to address; no name lookup. False for anything else.
bool Net_ParseIPv4(const char* text, uint32_t* ip);
std::string Net_FormatIPv4(uint32_t ip);

// Waits until the socket is readable: 1 readable, 0 time-out, -1 failure.
int Net_WaitReadable(int sock, int timeoutMs);

constexpr int KV_NET_RECV_TRUNCATED = -2;
// Reads one datagram: its length, -1 on failure (see Net_LastError), or
// KV_NET_RECV_TRUNCATED when it was longer than the buffer (the datagram is
// lost).
int Net_RecvFrom(int sock, uint8_t* buf, size_t capacity, NetAddr4* from);

// Reads up to `count` datagrams that are already queued, without waiting.
// Returns how many were read (lengths and sources filled in; a datagram that
// did not fit its buffer gets length KV_NET_RECV_TRUNCATED), or -1.
int Net_RecvBatch(int sock, uint8_t* const* bufs, size_t capacity, int count, int* lengths, NetAddr4* from);

// Sends one datagram: bytes sent or -1.
int Net_SendTo(int sock, const uint8_t* bytes, size_t length, const NetAddr4& to);

}  // namespace kv

#pragma once
// IPv4 TCP client sockets: connect with a time-out, send, close. Enough for
// short notifications to a peer; nothing above the platform layer includes
// the system's socket headers.
//
// Calls that fail return -1 (or false) and put the system error number into
// `*error` when given; Tcp_ErrorText turns it into words.
#include <cstdint>
#include <span>
#include <string>

namespace kv {

// A new IPv4 stream socket, or -1.
int Tcp_Socket(int* error);

// Connects `sock` to the dotted IPv4 address `ip` (no name lookup) and
// `port`, waiting at most `timeoutMs` for the connection. The socket is
// blocking again afterwards. 0 on success; -1 with `*error` set to the
// connection's error, ETIMEDOUT when the time ran out, or EINVAL for an
// address that is not a dotted IPv4 text.
int Tcp_Connect(int sock, const char* ip, uint16_t port, int timeoutMs, int* error);

// Receive time-out of a blocking socket.
bool Tcp_SetRecvTimeout(int sock, int timeoutMs);

// One send call (no retry of a partial send; no SIGPIPE): bytes sent or -1.
long Tcp_Send(int sock, std::span<const uint8_t> bytes, int* error);

void Tcp_Close(int sock);

std::string Tcp_ErrorText(int error);

}  // namespace kv

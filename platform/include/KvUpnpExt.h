#pragma once
// What the renderer needs beyond what its UPnP library (GUPnP) offers: a
// device UUID that stays the same on one machine, and the table
// of control-point addresses that may use the guarded renderer services.
#include <cstddef>
#include <string_view>

// Fills `buffer` (`size` bytes) with the device UUID text, NUL-terminated
// (36 characters, lower-case, version 5 name-based). The name is the machine's
// identity (/etc/machine-id, else the D-Bus machine id, else the host name),
// so controllers that cache the device find it again after a restart; nothing
// is written to disk. Returns 0, or -1 when the buffer is missing or smaller
// than 37 bytes (the buffer is then left untouched).
int UpnpGetUuid(char* buffer, int size);

// Enables (`enable` nonzero) or removes (`enable` 0) the dotted IPv4 address
// `ipAddress` in the authorisation table. Returns 1 when the table holds the
// requested state afterwards, 0 when the address is not a dotted IPv4 text or
// the table is full. Entries last until removed or the process ends.
int SetUpnpAuthorizationToken(const char* ipAddress, int enable);

// 1 when `ipAddress` is enabled in the authorisation table, 0 otherwise.
int CheckUpnpAuthorization(const char* ipAddress);

namespace kv {

// Most addresses the authorisation table holds at once.
constexpr size_t kUpnpAuthorizationMax = 64;

// Name-based UUID (RFC 4122 version 5, SHA-1) of `name` in the namespace
// `namespaceUuid` (16 bytes), written as 36 characters plus NUL into `out`.
void MakeNameUuid(const unsigned char namespaceUuid[16], std::string_view name, char out[37]);

}  // namespace kv

#pragma once
// Pieces of the renderer that its own sources share, and that tests and the
// fuzz target drive directly without starting the UPnP library.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <memory>
#include <utility>
#include <vector>

#include <libxml/tree.h>

#include "qirarender.h"

struct sockaddr_storage;

// ---- Actions, as the dispatcher sees them ------------------------------------

// The parsed request of one action; handlers read its arguments.
struct DmrActionRequest {
    xmlDoc* doc = nullptr;  // owned by whoever made the request
};

// The response a handler builds: the action and its output arguments in
// order. The serving side writes it as the SOAP response.
struct DmrActionResponse {
    std::string action;
    int service = 0;
    std::vector<std::pair<std::string, std::string>> outputs;
};

// One action call: the device and service it is addressed to, the action
// name, the SOAP request text (envelope, or the action element alone) and the
// caller's address.
struct DmrActionCall {
    std::string_view udn;
    std::string_view serviceId;
    std::string_view actionName;
    std::string_view body;
    const sockaddr_storage* caller = nullptr;
};

// The answer to one action call: error code 0 with a response, or a UPnP
// error code and text without one.
struct DmrActionReply {
    int errCode = 0;
    std::string errText;
    std::unique_ptr<DmrActionResponse> response;
};

// Runs one action through the access check and its handler.
void DmrDispatchAction(const DmrActionCall& call, DmrActionReply* reply);

// Parses SOAP text leniently and without network access or entity
// expansion; null when it is not XML. Free with xmlFreeDoc.
xmlDoc* DmrParseXml(std::string_view text);

// The value of state variable `name` of `service` for QueryStateVariable:
// 0 with the value, or 404 when the service has no such variable.
int DmrQueryStateVariable(int service, std::string_view name, std::string* value);

// The service whose UDN and service id are these, or -1.
int DmrFindService(std::string_view udn, std::string_view serviceId);

// ---- Who is calling ------------------------------------------------------------

enum class DmrCallerKind { Local, Paired, Stranger };

// Local: loopback (a program on this machine); Paired: an address the access
// token enabled; otherwise a stranger.
DmrCallerKind DmrClassifyCaller(const sockaddr_storage* address);

// ---- Events to subscribers ------------------------------------------------------

// The GENA property set carrying one or more (name, value) pairs; values are
// escaped as text.
std::string DmrPropertySet(const std::vector<std::pair<std::string, std::string>>& properties);

// The initial event of a new subscription to `service`: every variable of the
// service in slot order. Caller holds DmrStateLock.
std::string DmrInitialEventLocked(int service);

// Hands an event body to every subscriber of `service` (no-op while the
// renderer is not running). Caller holds DmrStateLock, so that events leave in
// the order of the changes.
void DmrPublishEventLocked(int service, std::string body);

// Copies at most size-1 characters of `src` (null: the empty text) and
// terminates.
inline void DmrCopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Service types and ids of the four services, in table order.
extern const char* const kDmrServiceTypes[DMR_SERVICE_COUNT];
extern const char* const kDmrServiceIds[DMR_SERVICE_COUNT];

// Formats the description document for the current friendly name and `uuid`
// into `out` (`size` bytes, NUL-terminated). Returns the length written, or -1
// when it does not fit or no UUID is given.
int DmrFormatDescription(const char* uuid, char* out, size_t size);

// Writes "./web/description.xml". Returns -1 without a UUID, 0 when the file
// cannot be opened, else the number of bytes written.
int DMRSetDescription(const char* uuid);

// Reads the description file at `descPath` and fills the state table from it.
// Returns 0, or -107 when the document cannot be read or a service is missing.
int QiraDeviceStateTableInit(const char* descPath);

// Fills the state table from a parsed description document (what
// QiraDeviceStateTableInit does after reading the file). Every value is reset
// to its initial value. Returns 0 or -107.
int DmrStateTableInitFromDocument(xmlDoc* description);

// True when `slot` of `service` is a filled value slot; caller holds
// DmrStateLock.
bool DmrSlotValidLocked(int service, int slot);

// Stores the value; caller holds DmrStateLock and has checked the slot.
void DmrStoreValueLocked(int service, int slot, const char* value);

// Fills the action table of `service` (called while the table is filled).
void DmrFillActionTable(DmrService* entry, int service);

// Makes the access token from the device UUID: its first 16 characters.
// Sets the access token to the first 16 characters of the text (none: no token).
void DmrMakeAccessToken(const char* text);
// A fresh secret token of 16 hex digits; empty when the system has no randomness.
std::string DmrNewSecretToken();

// The caller's address as dotted IPv4 text into `out` (at most 64 characters
// and NUL); an IPv4-mapped IPv6 address gives its IPv4 text, anything else
// the empty text.
void DmrFormatCallerAddress(const sockaddr_storage* address, char* out, size_t size);

// True for an address on the loopback network (127.0.0.0/8, ::1, or
// IPv4-mapped 127.0.0.0/8).
bool DmrIsLoopbackCaller(const sockaddr_storage* address);

// XML text escape of `text` (& < > " ').
std::string DmrXmlEscape(std::string_view text);

// `text` with every byte that cannot stand in an XML document (control
// characters, broken UTF-8) replaced by '?'. What the renderer sends out of
// its state goes through it: a value is the application's or a controller's.
std::string DmrXmlSafe(std::string_view text);

// Action handlers.
int DmrActionNoop(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_GetMediaInfo(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_GetPositionInfo(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_GetTransportInfo(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_Pause(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_Play(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_Stop(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_Seek(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_AVT_SetAVTransportURI(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_RCS_GetMute(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_RCS_SetMute(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_RCS_GetVolume(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_RCS_SetVolume(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_CMS_GetAuthorization(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_CMS_SetAuthorization(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_CMS_SetDeviceAuthorization(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);
int DMR_GCS_SetGeneralAction(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString);

// The address of the control point whose authorisation request this thread
// is handling (written by the dispatcher, cleared by the handler).
char* DmrCallerAddressBuffer();
constexpr size_t DMR_CALLER_ADDR_SIZE = 65;

// Reads a value under DmrStateLock; the empty text when the slot is not filled.
std::string DmrReadVariable(int service, int slot);

// Copies the access token under DmrStateLock.
std::string DmrAccessToken();

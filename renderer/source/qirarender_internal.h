#pragma once
// Pieces of the renderer that its own sources share, and that tests and the
// fuzz target drive directly without starting the UPnP library.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "qirarender.h"

struct sockaddr_storage;

// Copies at most size-1 characters of `src` (null: the empty text) and
// terminates.
inline void DmrCopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Device handle, -1 while no device is registered. Guarded by DmrStateLock;
// set and cleared by the start and stop, used to send events.
extern UpnpDevice_Handle g_dmrDeviceHandle;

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

// Downloads the description from `descUrl` and fills the state table from it.
// Returns 0, or -107 when the document cannot be read or a service is missing.
int QiraDeviceStateTableInit(const char* descUrl);

// Fills the state table from a parsed description document (what
// QiraDeviceStateTableInit does after the download). Every value is reset to
// its initial value. Returns 0 or -107.
int DmrStateTableInitFromDocument(IXML_Document* description);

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

// The action dispatcher and the two other request kinds handled by
// QiraDeviceCallbackEventHandler.
void DmrHandleActionRequest(UpnpActionRequest* request);
void DmrHandleStateVarRequest(UpnpStateVarRequest* request);
void DmrHandleSubscriptionRequest(const UpnpSubscriptionRequest* request);

// Action handlers.
int DmrActionNoop(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_GetMediaInfo(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_GetPositionInfo(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_GetTransportInfo(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_Pause(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_Play(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_Stop(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_Seek(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_AVT_SetAVTransportURI(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_RCS_GetMute(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_RCS_SetMute(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_RCS_GetVolume(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_RCS_SetVolume(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_CMS_GetAuthorization(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_CMS_SetAuthorization(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_CMS_SetDeviceAuthorization(IXML_Document* request, IXML_Document** response, const char** errorString);
int DMR_GCS_SetGeneralAction(IXML_Document* request, IXML_Document** response, const char** errorString);

// The address of the control point whose authorisation request this thread
// is handling (written by the dispatcher, cleared by the handler).
char* DmrCallerAddressBuffer();
constexpr size_t DMR_CALLER_ADDR_SIZE = 65;

// Reads a value under DmrStateLock; the empty text when the slot is not filled.
std::string DmrReadVariable(int service, int slot);

// Copies the access token under DmrStateLock.
std::string DmrAccessToken();

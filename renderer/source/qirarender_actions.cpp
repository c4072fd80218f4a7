// Renderer actions: the dispatcher with its access check, the action tables
// and the handlers.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

namespace {

// Reply text for every 401 the dispatcher sends itself (refused caller, unknown service or action)
// and for a failed SetUpnpAuthorizationToken call in Authorize.
constexpr const char* kInvalidAction = "Invalid Action";
constexpr const char* kInternalError = "Internal Error";

// Pairs an action name with its handler. DmrFillActionTable copies the tables below into a
// DmrService in table order, and the dispatcher finds a handler by exact, case-sensitive name
// comparison.
struct ActionEntry {
    const char* name;
    DmrActionHandler handler;
};

// Actions mapped to DmrActionNoop are accepted and answered with an empty response. Only the first
// DMR_MAXACTIONS entries of any table are copied.
const ActionEntry kAvtActions[] = {
    {"GetCurrentTransportActions", DmrActionNoop},
    {"GetDeviceCapabilities", DmrActionNoop},
    {"GetMediaInfo", DMR_AVT_GetMediaInfo},
    {"GetPositionInfo", DMR_AVT_GetPositionInfo},
    {"GetTransportInfo", DMR_AVT_GetTransportInfo},
    {"GetTransportSettings", DmrActionNoop},
    {"Next", DmrActionNoop},
    {"Pause", DMR_AVT_Pause},
    {"Play", DMR_AVT_Play},
    {"Previous", DmrActionNoop},
    {"Seek", DMR_AVT_Seek},
    {"SetAVTransportURI", DMR_AVT_SetAVTransportURI},
    {"SetPlayMode", DmrActionNoop},
    {"Stop", DMR_AVT_Stop},
};
// The dispatcher lets any caller reach SetAuthorization and SetDeviceAuthorization by name; every
// other action here needs a local or paired caller.
const ActionEntry kCmsActions[] = {
    {"GetCurrentConnectionIDs", DmrActionNoop},
    {"GetCurrentConnectionInfo", DmrActionNoop},
    {"GetProtocolInfo", DmrActionNoop},
    {"SetAuthorization", DMR_CMS_SetAuthorization},
    {"SetDeviceAuthorization", DMR_CMS_SetDeviceAuthorization},
    {"GetAuthorization", DMR_CMS_GetAuthorization},
};
const ActionEntry kRcsActions[] = {
    {"GetMute", DMR_RCS_GetMute},
    {"SetMute", DMR_RCS_SetMute},
    {"GetVolume", DMR_RCS_GetVolume},
    {"SetVolume", DMR_RCS_SetVolume},
};
const ActionEntry kGcsActions[] = {
    {"SetGeneralAction", DMR_GCS_SetGeneralAction},
};

// The caller address of the authorisation request this library thread is
// handling. Each worker thread runs the dispatcher and the handler of one
// request at a time, so a per-thread buffer cannot hand one caller's address
// to another caller's request.
thread_local char t_acCallerIpAddr[DMR_CALLER_ADDR_SIZE];

// Sends one event to the application, if it installed a callback.
void SendEvent(int code, std::initializer_list<DmrEventArg> pairs = {}) {
    // The callback is read once into a local, so the null test and the call use the same value
    // even if another thread installs or removes it meanwhile.
    DmrEventCallbackFn callback = DmrEventCallback.load();
    if (callback == nullptr) return;
    // With no pairs the callback gets a count of 0 and a null pointer, not the begin of an empty
    // list.
    callback(code, static_cast<int>(pairs.size()), pairs.size() != 0 ? pairs.begin() : nullptr);
}

// Builds a response with the given output arguments (none gives the empty
// response). Returns 0.
int BuildResponse(DmrActionResponse** response, const char** errorString, const char* action,
                  int service, std::initializer_list<std::pair<const char*, std::string>> outputs) {
    // Ownership passes to the caller through *response; the dispatcher wraps it in a unique_ptr.
    auto* built = new DmrActionResponse;
    built->action = action;
    built->service = service;
    // Outputs keep the order given, and each value is copied into a std::string.
    for (const auto& [name, value] : outputs) built->outputs.emplace_back(name, value);
    *response = built;
    *errorString = "";
    // 0 is the success result that the dispatcher tests for.
    return 0;
}

// Reads argument `name`; false when the request has no such element.
bool ReadArgument(const DmrActionRequest* request, const char* name, SampleUtilText* out) {
    // reset frees any text held before. A null request or document gives null, so the argument
    // counts as missing. An element with no text child gives the empty text and still counts as
    // present.
    out->reset(SampleUtil_GetFirstDocumentItem(request != nullptr ? request->doc : nullptr, name));
    return *out != nullptr;
}

// Integer value of a decimal text as the C library reads it, clamped to int.
int IntegerValue(const char* text) {
    // strtol skips leading blanks and stops at the first non-digit: "1" gives 1, "2x" gives 2,
    // "abc" gives 0. With a 64-bit long, "3000000000" is clamped to INT_MAX below.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// SetAuthorization and SetDeviceAuthorization after their arguments.
int Authorize(const char* address, const char* token, const char* enable, DmrActionResponse** response,
              const char** errorString, const char* action) {
    // An empty token (none set) refuses every request, so an empty Token argument can never match
    // it.
    const std::string accessToken = DmrAccessToken();
    if (accessToken.empty() || accessToken != token) {
        *errorString = "Invalid Token";
        return 401;
    }
    // Enable is passed as an integer; only a result of 1 counts as success.
    const int result = SetUpnpAuthorizationToken(address, IntegerValue(enable));
    // The per-thread caller address is cleared before the result is checked, so it never outlives
    // this request on this thread.
    std::memset(t_acCallerIpAddr, 0, sizeof(t_acCallerIpAddr));
    if (result != 1) {
        *errorString = kInvalidAction;
        return 401;
    }
    // Success is the empty ConnectionManager response.
    return BuildResponse(response, errorString, action, DMR_SERVICE_CMS, {});
}

// Sends an event with no arguments, then builds the empty AVTransport response. No state variable
// is changed here.
int AvtEventAction(int code, const char* action, DmrActionResponse** response, const char** errorString) {
    SendEvent(code);
    return BuildResponse(response, errorString, action, DMR_SERVICE_AVT, {});
}

// Dropping the response keeps the reply's rule: an error code never comes with a response.
void FinishWithError(DmrActionReply* reply, int code, const char* text) {
    reply->errCode = code;
    reply->errText = text;
    reply->response.reset();
}



}  // namespace

// Each thread gets its own buffer, the one the dispatcher and the pairing handler share.
char* DmrCallerAddressBuffer() { return t_acCallerIpAddr; }

// For an unknown service every slot stays null, so the dispatcher finds no action. Slots past the
// table's count are nulled, and that null stops the dispatcher's scan.
void DmrFillActionTable(DmrService* entry, int service) {
    const ActionEntry* actions = nullptr;
    size_t count = 0;
    switch (service) {
        case DMR_SERVICE_AVT: actions = kAvtActions; count = std::size(kAvtActions); break;
        case DMR_SERVICE_CMS: actions = kCmsActions; count = std::size(kCmsActions); break;
        case DMR_SERVICE_RCS: actions = kRcsActions; count = std::size(kRcsActions); break;
        case DMR_SERVICE_GCS: actions = kGcsActions; count = std::size(kGcsActions); break;
        default: break;
    }
    for (size_t i = 0; i < DMR_MAXACTIONS; ++i) {
        entry->ActionNames[i] = i < count ? actions[i].name : nullptr;
        entry->ActionHandlers[i] = i < count ? actions[i].handler : nullptr;
    }
}

// ---- Dispatcher -----------------------------------------------------------

void DmrDispatchAction(const DmrActionCall& call, DmrActionReply* reply) {
    // Resets a reply that may be reused, so nothing from an earlier call remains.
    reply->errCode = 0;
    reply->errText.clear();
    reply->response.reset();

    // A std::string copy lets == compare with the table's C strings.
    const std::string actionName(call.actionName);
    int service = -1;
    DmrActionHandler handler = nullptr;
    {
        // The lock is held only for the lookup. Handlers run after it is released, because
        // DmrReadVariable and DmrAccessToken take DmrStateLock themselves and a std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> guard(DmrStateLock);
        // The first service whose UDN and ServiceId both match wins. With no match, service stays
        // -1.
        for (int i = 0; i < DMR_SERVICE_COUNT && service < 0; ++i) {
            if (call.udn == tv_service_table[i].UDN && call.serviceId == tv_service_table[i].ServiceId) {
                service = i;
            }
        }
        if (service >= 0) {
            const DmrService& entry = tv_service_table[service];
            // The scan stops at the first null name that DmrFillActionTable left.
            for (int i = 0; i < DMR_MAXACTIONS && entry.ActionNames[i] != nullptr; ++i) {
                if (actionName == entry.ActionNames[i]) {
                    handler = entry.ActionHandlers[i];
                    break;
                }
            }
        }
    }

    // For ConnectionManager the check depends on the action. For any other service, and for an
    // unmatched one (-1), the caller's address must be authorised.
    if (service == DMR_SERVICE_CMS) {
        const DmrCallerKind kind = DmrClassifyCaller(call.caller);
        // The two pairing actions pass for every kind of caller. The caller's address is written
        // to this thread's buffer for DMR_CMS_SetAuthorization to read.
        if (actionName == "SetAuthorization" || actionName == "SetDeviceAuthorization") {
            DmrFormatCallerAddress(call.caller, t_acCallerIpAddr, sizeof(t_acCallerIpAddr));
        } else if (kind == DmrCallerKind::Stranger) {
            // The token reaches a phone through the pairing code on the
            // screen. Over the network it is handed only to a control point
            // that already holds an authorisation, or to a program on this
            // machine; the other ConnectionManager actions likewise. A
            // stranger may pair, nothing else.
            FinishWithError(reply, 401, kInvalidAction);
            return;
        }
    } else {
        char address[DMR_CALLER_ADDR_SIZE];
        DmrFormatCallerAddress(call.caller, address, sizeof(address));
        // Only 1 means authorised. Other services are refused here before an unknown action name
        // is noticed.
        if (CheckUpnpAuthorization(address) != 1) {
            FinishWithError(reply, 401, kInvalidAction);
            return;
        }
    }

    // An unknown service or action gets the same 401 and text as a refused caller.
    if (service < 0 || handler == nullptr) {
        FinishWithError(reply, 401, kInvalidAction);
        return;
    }

    DmrActionRequest request;
    // DmrParseXml gives null for text that is not XML. Handlers that need arguments then return
    // DMR_E_INVALID_PARAM, and handlers without arguments still succeed.
    request.doc = DmrParseXml(call.body);
    DmrActionResponse* response = nullptr;
    const char* errorString = "";
    const int result = handler(&request, &response, &errorString);
    // The document is freed right after the handler returns. Arguments survive because
    // ReadArgument holds malloc'd copies, not pointers into the tree.
    if (request.doc != nullptr) xmlFreeDoc(request.doc);
    // The response is owned before the result is checked, so one built by a failing handler is
    // still freed.
    std::unique_ptr<DmrActionResponse> owned(response);
    if (result == 0) {
        // A handler that builds nothing (the no-op actions) is answered with
        // the empty response.
        if (!owned) {
            // Example: GetProtocolInfo runs DmrActionNoop, which returns 0 with no response. The
            // reply then carries action "GetProtocolInfo", service DMR_SERVICE_CMS and no outputs.
            owned = std::make_unique<DmrActionResponse>();
            owned->action = actionName;
            owned->service = service;
        }
        reply->errCode = 0;
        reply->response = std::move(owned);
        return;
    }
    // DMR_E_INVALID_PARAM becomes 402 and any other nonzero result becomes 501; the handler's own
    // code is not passed through. A null error text is sent as the empty text.
    FinishWithError(reply, result == DMR_E_INVALID_PARAM ? 402 : 501, errorString != nullptr ? errorString : "");
}

// ---- Handlers -------------------------------------------------------------

int DmrActionNoop(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    // A null response with result 0 makes the dispatcher build the empty response.
    return 0;
}

// Each value is read under its own lock, so the nine outputs need not come from one moment if
// another thread changes state between reads. An unfilled slot gives the empty text.
int DMR_AVT_GetMediaInfo(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    const auto avt = [](int slot) { return DmrReadVariable(DMR_SERVICE_AVT, slot); };
    return BuildResponse(response, errorString, "GetMediaInfo", DMR_SERVICE_AVT,
                         {{"NrTracks", avt(AVT_NUMBER_OF_TRACKS)},
                          {"MediaDuration", avt(AVT_CURRENT_MEDIA_DURATION)},
                          {"CurrentURI", avt(AVT_AV_TRANSPORT_URI)},
                          {"CurrentURIMetaData", avt(AVT_AV_TRANSPORT_URI_METADATA)},
                          {"NextURI", avt(AVT_NEXT_AV_TRANSPORT_URI)},
                          {"NextURIMetaData", avt(AVT_NEXT_AV_TRANSPORT_URI_METADATA)},
                          {"PlayMedium", avt(AVT_PLAYBACK_STORAGE_MEDIUM)},
                          {"RecordMedium", avt(AVT_RECORD_STORAGE_MEDIUM)},
                          {"WriteStatus", avt(AVT_RECORD_MEDIUM_WRITE_STATUS)}});
}

// TrackURI reads the same slot as CurrentURI in GetMediaInfo.
int DMR_AVT_GetPositionInfo(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    const auto avt = [](int slot) { return DmrReadVariable(DMR_SERVICE_AVT, slot); };
    return BuildResponse(response, errorString, "GetPositionInfo", DMR_SERVICE_AVT,
                         {{"Track", avt(AVT_CURRENT_TRACK)},
                          {"TrackDuration", avt(AVT_CURRENT_TRACK_DURATION)},
                          {"TrackMetaData", avt(AVT_CURRENT_TRACK_METADATA)},
                          {"TrackURI", avt(AVT_AV_TRANSPORT_URI)},
                          {"RelTime", avt(AVT_RELATIVE_TIME_POSITION)},
                          {"AbsTime", avt(AVT_ABSOLUTE_TIME_POSITION)},
                          {"RelCount", avt(AVT_RELATIVE_COUNTER_POSITION)},
                          {"AbsCount", avt(AVT_ABSOLUTE_COUNTER_POSITION)}});
}

// CurrentSpeed is always the fixed text "1", not a state variable.
int DMR_AVT_GetTransportInfo(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    return BuildResponse(response, errorString, "GetTransportInfo", DMR_SERVICE_AVT,
                         {{"CurrentTransportState", DmrReadVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE)},
                          {"CurrentTransportStatus", DmrReadVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATUS)},
                          {"CurrentSpeed", "1"}});
}

// Pause, Play and Stop only notify the application; none of them reads the request or changes the
// transport state here.
int DMR_AVT_Pause(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    return AvtEventAction(DMR_EVENT_PAUSE, "Pause", response, errorString);
}

int DMR_AVT_Play(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    return AvtEventAction(DMR_EVENT_PLAY, "Play", response, errorString);
}

int DMR_AVT_Stop(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    return AvtEventAction(DMR_EVENT_STOP, "Stop", response, errorString);
}

// Both Unit and Target must be present before the event is sent. Their texts go to the callback as
// read, with no check against any unit.
int DMR_AVT_Seek(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText unit, target;
    if (!ReadArgument(request, "Unit", &unit)) {
        *errorString = "Invalid Unit";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "Target", &target)) {
        *errorString = "Invalid Target";
        return DMR_E_INVALID_PARAM;
    }
    SendEvent(DMR_EVENT_SEEK, {{"Unit", unit.get()}, {"Target", target.get()}});
    return BuildResponse(response, errorString, "Seek", DMR_SERVICE_AVT, {});
}

// The event goes out before the URI is stored. If storing fails, the application has already seen
// the new URI while the caller gets 501 "Internal Error". CurrentURIMetaData is required but is
// only passed in the event.
int DMR_AVT_SetAVTransportURI(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText uri, metadata;
    if (!ReadArgument(request, "CurrentURI", &uri)) {
        *errorString = "Invalid CurrentURI";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "CurrentURIMetaData", &metadata)) {
        *errorString = "Invalid CurrentURIMetaData";
        return DMR_E_INVALID_PARAM;
    }
    SendEvent(DMR_EVENT_SET_AV_TRANSPORT_URI,
              {{"CurrentURI", uri.get()}, {"CurrentURIMetaData", metadata.get()}});
    // Only a return of 1 counts as stored.
    if (DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI, uri.get(), 0) != 1) {
        *errorString = kInternalError;
        return DMR_E_INTERNAL_ERROR;
    }
    return BuildResponse(response, errorString, "SetAVTransportURI", DMR_SERVICE_AVT, {});
}

// The event is sent first and the callback runs synchronously, so a mute value stored during the
// callback is the one returned.
int DMR_RCS_GetMute(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SendEvent(DMR_EVENT_GET_MUTE);
    return BuildResponse(response, errorString, "GetMute", DMR_SERVICE_RCS,
                         {{"CurrentMute", DmrReadVariable(DMR_SERVICE_RCS, RCS_MUTE)}});
}

// The desired value is only passed to the application; RCS_MUTE is not written here. SetVolume
// below works the same way for RCS_VOLUME.
int DMR_RCS_SetMute(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText mute;
    if (!ReadArgument(request, "DesiredMute", &mute)) {
        *errorString = "Invalid DesiredMute";
        return DMR_E_INVALID_PARAM;
    }
    SendEvent(DMR_EVENT_SET_MUTE, {{"DesiredMute", mute.get()}});
    return BuildResponse(response, errorString, "SetMute", DMR_SERVICE_RCS, {});
}

int DMR_RCS_GetVolume(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SendEvent(DMR_EVENT_GET_VOLUME);
    return BuildResponse(response, errorString, "GetVolume", DMR_SERVICE_RCS,
                         {{"CurrentVolume", DmrReadVariable(DMR_SERVICE_RCS, RCS_VOLUME)}});
}

int DMR_RCS_SetVolume(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText volume;
    if (!ReadArgument(request, "DesiredVolume", &volume)) {
        *errorString = "Invalid DesiredVolume";
        return DMR_E_INVALID_PARAM;
    }
    SendEvent(DMR_EVENT_SET_VOLUME, {{"DesiredVolume", volume.get()}});
    return BuildResponse(response, errorString, "SetVolume", DMR_SERVICE_RCS, {});
}

// Returns the access token itself, or the empty text when none is set. The dispatcher lets only
// local or paired callers reach this handler.
int DMR_CMS_GetAuthorization(const DmrActionRequest*, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    return BuildResponse(response, errorString, "GetAuthorization", DMR_SERVICE_CMS,
                         {{"Token", DmrAccessToken()}});
}

// The address to enable is the one the dispatcher wrote for this thread. Called any other way, the
// handler sees the empty text left by the last clear or by the buffer's zero start.
int DMR_CMS_SetAuthorization(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText token, enable;
    if (!ReadArgument(request, "Token", &token)) {
        *errorString = "Invalid Token";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "Enable", &enable)) {
        *errorString = "Invalid Enable";
        return DMR_E_INVALID_PARAM;
    }
    return Authorize(t_acCallerIpAddr, token.get(), enable.get(), response, errorString,
                     "SetAuthorization");
}

// Enables the address given in DeviceIP instead of the caller's, after the same token check.
int DMR_CMS_SetDeviceAuthorization(const DmrActionRequest* request, DmrActionResponse** response,
                                   const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText deviceIp, token, enable;
    if (!ReadArgument(request, "DeviceIP", &deviceIp)) {
        *errorString = "Invalid DeviceIP";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "Token", &token)) {
        *errorString = "Invalid Token";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "Enable", &enable)) {
        *errorString = "Invalid Enable";
        return DMR_E_INVALID_PARAM;
    }
    return Authorize(deviceIp.get(), token.get(), enable.get(), response, errorString,
                     "SetDeviceAuthorization");
}

// Actions are matched by substring, and the first test that matches wins. Parameter is required
// but its value is not used. An unrecognised action still succeeds, with "unknown".
int DMR_GCS_SetGeneralAction(const DmrActionRequest* request, DmrActionResponse** response, const char** errorString) {
    *response = nullptr;
    *errorString = "";
    SampleUtilText action, parameter;
    if (!ReadArgument(request, "Action", &action)) {
        *errorString = "Invalid Parameter Action";
        return DMR_E_INVALID_PARAM;
    }
    if (!ReadArgument(request, "Parameter", &parameter)) {
        *errorString = "Invalid Parameter Parameter";
        return DMR_E_INVALID_PARAM;
    }
    // snprintf cuts any reply to 255 characters plus NUL.
    char reply[256];
    if (std::strstr(action.get(), "Mirror_GetMirrorPort") != nullptr) {
        std::snprintf(reply, sizeof(reply), "MirrorPort=%d", static_cast<int>(DmrGetMirrorPort()));
    } else if (std::strstr(action.get(), "QiraPlayer_getMediaRenderConfig") != nullptr) {
        std::snprintf(reply, sizeof(reply), "%s", "systemType=Windows&isSupoortSeedPlay=false");
    } else {
        std::snprintf(reply, sizeof(reply), "%s", "unknown");
    }
    return BuildResponse(response, errorString, "SetGeneralAction", DMR_SERVICE_GCS,
                         {{"Parameter", reply}});
}

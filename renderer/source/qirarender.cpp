// The renderer device: description document, start and stop, the state
// table, state-variable queries, subscriptions and LastChange events.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include <upnptools.h>

#include "KvProcess.h"
#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

DmrService tv_service_table[DMR_SERVICE_COUNT];
std::mutex DmrStateLock;
std::atomic<DmrEventCallbackFn> DmrEventCallback{nullptr};

const char* const kDmrServiceTypes[DMR_SERVICE_COUNT] = {
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:schemas-upnp-org:service:GeneralControl:1",
};
const char* const kDmrServiceIds[DMR_SERVICE_COUNT] = {
    "urn:upnp-org:serviceId:AVTransport",
    "urn:upnp-org:serviceId:ConnectionManager",
    "urn:upnp-org:serviceId:RenderingControl",
    "urn:upnp-org:serviceId:GeneralControl",
};

namespace {

constexpr int kVariableCounts[DMR_SERVICE_COUNT] = {AVT_VARCOUNT, CMS_VARCOUNT, RCS_VARCOUNT,
                                                    GCS_VARCOUNT};

// Variable names in slot order.
const char* const kAvtNames[AVT_VARCOUNT] = {
    "TransportStatus", "NextAVTransportURI", "NextAVTransportURIMetaData",
    "CurrentTrackMetaData", "RelativeCounterPosition", "A_ARG_TYPE_InstanceID",
    "A_ARG_TYPE_SeekTarget", "PlaybackStorageMedium", "RelativeTimePosition",
    "PossibleRecordStorageMedia", "CurrentPlayMode", "TransportPlaySpeed",
    "PossiblePlaybackStorageMedia", "AbsoluteTimePosition", "CurrentTrack",
    "CurrentTrackURI", "CurrentTransportActions", "NumberOfTracks", "AVTransportURI",
    "AbsoluteCounterPosition", "CurrentRecordQualityMode", "CurrentMediaDuration",
    "A_ARG_TYPE_SeekMode", "AVTransportURIMetaData", "RecordStorageMedium",
    "RecordMediumWriteStatus", "LastChange", "CurrentTrackDuration", "TransportState",
    "PossibleRecordQualityModes",
};
const char* const kCmsNames[CMS_VARCOUNT] = {
    "A_ARG_TYPE_ConnectionManager", "SinkProtocolInfo", "A_ARG_TYPE_ConnectionStatus",
    "A_ARG_TYPE_AVTransportID", "A_ARG_TYPE_Direction", "A_ARG_TYPE_RcsID",
    "A_ARG_TYPE_ProtocolInfo", "A_ARG_TYPE_ConnectionID", "SourceProtocolInfo",
    "CurrentConnectionIDs",
};
const char* const kRcsNames[RCS_VARCOUNT] = {
    "GreenVideoGain", "BlueVideoBlackLevel", "VerticalKeystone", "GreenVideoBlackLevel",
    "Volume", "Loudness", "A_ARG_TYPE_InstanceID", "RedVideoGain", "ColorTemperature",
    "Sharpness", "A_ARG_TYPE_PresetName", "RedVideoBlackLevel", "BlueVideoGain", "Mute",
    "LastChange", "A_ARG_TYPE_Channel", "HorizontalKeystone", "PresetNameList", "Contrast",
    "Brightness",
};
const char* const kGcsNames[GCS_VARCOUNT] = {
    "LastChange", "A_ARG_TYPE_InstanceID", "A_ARG_TYPE_Action", "A_ARG_TYPE_Parameter",
};
const char* const* const kVariableNames[DMR_SERVICE_COUNT] = {kAvtNames, kCmsNames, kRcsNames,
                                                              kGcsNames};

// A LastChange starts as an empty event document of its service, so that the
// initial event of a subscription carries well-formed XML.
constexpr const char* kAvtEmptyEvent = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"/>";
constexpr const char* kRcsEmptyEvent = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"/>";

const char* InitialValue(int service, int slot) {
    switch (service) {
        case DMR_SERVICE_AVT:
            switch (slot) {
                case AVT_TRANSPORT_STATUS: return "OK";
                case AVT_CURRENT_TRACK_METADATA: return "NOT_IMPLEMENTED";
                case AVT_RELATIVE_COUNTER_POSITION: return "2147483647";
                case AVT_PLAYBACK_STORAGE_MEDIUM: return "UNKNOWN";
                case AVT_ABSOLUTE_TIME_POSITION: return "NOT_IMPLEMENTED";
                case AVT_CURRENT_TRACK: return "1";
                case AVT_NUMBER_OF_TRACKS: return "1";
                case AVT_ABSOLUTE_COUNTER_POSITION: return "2147483647";
                case AVT_CURRENT_MEDIA_DURATION: return "00:00:00";
                case AVT_RECORD_STORAGE_MEDIUM: return "UNKNOWN";
                case AVT_RECORD_MEDIUM_WRITE_STATUS: return "UNKNOWN";
                case AVT_LAST_CHANGE: return kAvtEmptyEvent;
                case AVT_TRANSPORT_STATE: return "NO_MEDIA_PRESENT";
                default: return "0";
            }
        case DMR_SERVICE_RCS:
            if (slot == RCS_VOLUME) return "50";
            if (slot == RCS_LAST_CHANGE) return kRcsEmptyEvent;
            return "0";
        case DMR_SERVICE_GCS:
            return slot == GCS_LAST_CHANGE ? kAvtEmptyEvent : "0";
        default:
            return "0";
    }
}

// Value buffers of every slot; live for the whole process. Guarded by
// DmrStateLock.
char g_acVariableValues[DMR_SERVICE_COUNT][DMR_MAXVARS][DMR_MAX_VAL_LEN];

// Device handle, -1 while no device is registered. Guarded by DmrStateLock.
UpnpDevice_Handle g_deviceHandle = -1;
// Where UpnpRegisterRootDevice writes the handle; also the callback cookie.
// Touched only by the thread that starts and stops the renderer.
UpnpDevice_Handle g_registeredHandle = -1;

// Written before the start by the application's thread, read by the start.
char g_acFriendlyName[128] = "QiraPlayer-000";

// Access token; guarded by DmrStateLock.
char g_acAccessToken[40];

constexpr const char* kMakerUrl = "http://www.qiralund.com/";

constexpr const char* kDescriptionTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>%s</friendlyName>"
    "<manufacturer>Qiralund</manufacturer>"
    "<manufacturerURL>%s</manufacturerURL>"
    "<modelDescription>Media Renderer device</modelDescription>"
    "<modelName>Qira Media Renderer</modelName>"
    "<modelURL>%s</modelURL>"
    "<UDN>uuid:%s</UDN>"
    "<serviceList>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<SCPDURL>/AVTransport_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:AVTransport_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:AVTransport_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<SCPDURL>/ConnectionManager_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:ConnectionManager_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:ConnectionManager_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
    "<SCPDURL>/RenderingControl_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:RenderingControl_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:RenderingControl_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:GeneralControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:GeneralControl</serviceId>"
    "<SCPDURL>/GeneralControl_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:GeneralControl_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:GeneralControl_event</eventSubURL>"
    "</service>"
    "</serviceList>"
    "<presentationURL>/qirarenderpres.html</presentationURL>"
    "</device>"
    "</root>";

// Copies at most size-1 characters of `src` and terminates.
void CopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

bool ValidSlot(int service, int slot) {
    return service >= 0 && service < DMR_SERVICE_COUNT && slot >= 0 &&
           slot < tv_service_table[service].VariableCount &&
           tv_service_table[service].VariableStrVal[slot] != nullptr;
}

// Text of the first `item` element directly or indirectly below `element`.
std::string ElementText(IXML_Element* element, const char* item) {
    SampleUtilText text(SampleUtil_GetFirstElementItem(element, item));
    return text ? std::string(text.get()) : std::string();
}

// Stores the value; caller holds DmrStateLock and has checked the slot.
void StoreValueLocked(int service, int slot, const char* value) {
    CopyText(tv_service_table[service].VariableStrVal[slot], DMR_MAX_VAL_LEN, value);
}

}  // namespace

// ---- Names, description, token -------------------------------------------

void DmrSetFriendlyName(const char* name) {
    std::memset(g_acFriendlyName, 0, sizeof(g_acFriendlyName));
    CopyText(g_acFriendlyName, sizeof(g_acFriendlyName), name != nullptr ? name : "QiraPlayer-000");
}

std::string DmrXmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

int DmrFormatDescription(const char* uuid, char* out, size_t size) {
    if (uuid == nullptr || out == nullptr || size == 0) return -1;
    // The name is text inside the document: a name holding '&' or '<' must
    // not break the description.
    const std::string name = DmrXmlEscape(g_acFriendlyName);
    const int len = std::snprintf(out, size, kDescriptionTemplate, name.c_str(), kMakerUrl,
                                  kMakerUrl, uuid);
    if (len < 0 || static_cast<size_t>(len) >= size) return -1;
    return len;
}

int DMRSetDescription(const char* uuid) {
    if (uuid == nullptr) return -1;
    char document[4096];
    const int len = DmrFormatDescription(uuid, document, sizeof(document));
    if (len < 0) return 0;
    FILE* file = std::fopen("./web/description.xml", "w");
    if (file == nullptr) return 0;
    const size_t written = std::fwrite(document, 1, static_cast<size_t>(len), file);
    std::fclose(file);
    return static_cast<int>(written);
}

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

unsigned short DmrGetMirrorPort() {
    return static_cast<unsigned short>(UpnpGetServerPort() + 1);
}

// ---- State table -------------------------------------------------------------

int DmrStateTableInitFromDocument(IXML_Document* description) {
    if (description == nullptr) return -107;
    SampleUtilText udn(SampleUtil_GetFirstDocumentItem(description, "UDN"));
    IXML_NodeList* lists = ixmlDocument_getElementsByTagName(description, "serviceList");
    IXML_Element* serviceList = nullptr;
    if (lists != nullptr) {
        serviceList = reinterpret_cast<IXML_Element*>(ixmlNodeList_item(lists, 0));
    }

    int result = 0;
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (int service = 0; service < DMR_SERVICE_COUNT && result == 0; ++service) {
        // Find the service element with this type in the first service list.
        IXML_Element* found = nullptr;
        IXML_NodeList* services =
            serviceList != nullptr ? ixmlElement_getElementsByTagName(serviceList, "service") : nullptr;
        const unsigned long count = services != nullptr ? ixmlNodeList_length(services) : 0;
        for (unsigned long i = 0; i < count && found == nullptr; ++i) {
            auto* candidate = reinterpret_cast<IXML_Element*>(ixmlNodeList_item(services, i));
            if (ElementText(candidate, "serviceType") == kDmrServiceTypes[service]) found = candidate;
        }
        if (found == nullptr) {
            result = -107;
        } else {
            DmrService& entry = tv_service_table[service];
            CopyText(entry.UDN, sizeof(entry.UDN), udn ? udn.get() : "");
            CopyText(entry.ServiceId, sizeof(entry.ServiceId), ElementText(found, "serviceId").c_str());
            CopyText(entry.ServiceType, sizeof(entry.ServiceType), kDmrServiceTypes[service]);
            entry.VariableCount = kVariableCounts[service];
            for (int slot = 0; slot < DMR_MAXVARS; ++slot) {
                const bool used = slot < kVariableCounts[service];
                entry.VariableName[slot] = used ? kVariableNames[service][slot] : nullptr;
                entry.VariableStrVal[slot] = used ? g_acVariableValues[service][slot] : nullptr;
                if (used) StoreValueLocked(service, slot, InitialValue(service, slot));
            }
            DmrFillActionTable(&entry, service);
        }
        if (services != nullptr) ixmlNodeList_free(services);
    }
    if (lists != nullptr) ixmlNodeList_free(lists);
    return result;
}

int QiraDeviceStateTableInit(const char* descUrl) {
    IXML_Document* description = nullptr;
    if (descUrl == nullptr || UpnpDownloadXmlDoc(descUrl, &description) != UPNP_E_SUCCESS) {
        return -107;
    }
    const int result = DmrStateTableInitFromDocument(description);
    ixmlDocument_free(description);
    return result;
}

std::string DmrReadVariable(int service, int slot) {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!ValidSlot(service, slot)) return std::string();
    return std::string(tv_service_table[service].VariableStrVal[slot]);
}

int DmrDeviceSetServiceTableVar(int service, int slot, const char* value, int notify) {
    if (value == nullptr || std::strlen(value) >= static_cast<size_t>(DMR_MAX_VAL_LEN)) return 0;
    if (notify == 1) return DmrNotifyVariable(service, slot, value);
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!ValidSlot(service, slot)) return 0;
    if (notify == 0) StoreValueLocked(service, slot, value);
    return 1;
}

int DmrNotifyVariable(int service, int slot, const char* value) {
    if (value == nullptr || std::strlen(value) >= static_cast<size_t>(DMR_MAX_VAL_LEN)) return 0;
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!ValidSlot(service, slot)) return 0;
    DmrService& entry = tv_service_table[service];
    StoreValueLocked(service, slot, value);

    char lastChange[512];
    std::snprintf(lastChange, sizeof(lastChange),
                  "<Event xmlns = \"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID "
                  "val=\"%s\"><%s val=\"%s\"/></InstanceID></Event>",
                  "0", entry.VariableName[slot], entry.VariableStrVal[slot]);
    IXML_Document* propertySet = UpnpCreatePropertySet(1, "LastChange", lastChange);
    if (propertySet != nullptr) {
        UpnpNotifyExt(g_deviceHandle, entry.UDN, entry.ServiceId, propertySet);
        ixmlDocument_free(propertySet);
    }
    return 1;
}

// ---- Requests from libupnp ---------------------------------------------------

void DmrHandleStateVarRequest(UpnpStateVarRequest* request) {
    const char* udn = UpnpStateVarRequest_get_DevUDN_cstr(request);
    const char* serviceId = UpnpStateVarRequest_get_ServiceID_cstr(request);
    const char* name = UpnpStateVarRequest_get_StateVarName_cstr(request);
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (const DmrService& entry : tv_service_table) {
        if (std::strcmp(entry.UDN, udn) != 0 || std::strcmp(entry.ServiceId, serviceId) != 0) continue;
        for (int slot = 0; slot < entry.VariableCount; ++slot) {
            if (std::strcmp(entry.VariableName[slot], name) == 0) {
                UpnpStateVarRequest_set_CurrentVal(request, entry.VariableStrVal[slot]);
                UpnpStateVarRequest_set_ErrCode(request, UPNP_E_SUCCESS);
                return;
            }
        }
    }
    UpnpStateVarRequest_set_ErrCode(request, 404);
    UpnpStateVarRequest_strcpy_ErrStr(request, "Invalid Variable");
}

void DmrHandleSubscriptionRequest(const UpnpSubscriptionRequest* request) {
    const char* udn = UpnpSubscriptionRequest_get_UDN_cstr(request);
    const char* serviceId = UpnpSubscriptionRequest_get_ServiceId_cstr(request);
    const char* sid = UpnpSubscriptionRequest_get_SID_cstr(request);
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (const DmrService& entry : tv_service_table) {
        if (std::strcmp(entry.UDN, udn) != 0 || std::strcmp(entry.ServiceId, serviceId) != 0) continue;
        // The library writes these values into the initial event as they
        // are, so it gets escaped copies: a URI with '&' or the LastChange
        // document must arrive as text, not as broken markup.
        std::vector<std::string> escaped;
        std::vector<const char*> values;
        escaped.reserve(static_cast<size_t>(entry.VariableCount));
        for (int slot = 0; slot < entry.VariableCount; ++slot) {
            escaped.push_back(DmrXmlEscape(entry.VariableStrVal[slot]));
        }
        for (const std::string& value : escaped) values.push_back(value.c_str());
        UpnpAcceptSubscription(g_deviceHandle, entry.UDN, entry.ServiceId,
                               const_cast<const char**>(entry.VariableName), values.data(),
                               entry.VariableCount, sid);
    }
}

int QiraDeviceCallbackEventHandler(Upnp_EventType eventType, const void* event, void* /*cookie*/) {
    if (event == nullptr) return 0;
    // libupnp hands the request records as const but expects the device to
    // fill in the answer fields.
    switch (eventType) {
        case UPNP_CONTROL_ACTION_REQUEST:
            DmrHandleActionRequest(static_cast<UpnpActionRequest*>(const_cast<void*>(event)));
            break;
        case UPNP_CONTROL_GET_VAR_REQUEST:
            DmrHandleStateVarRequest(static_cast<UpnpStateVarRequest*>(const_cast<void*>(event)));
            break;
        case UPNP_EVENT_SUBSCRIPTION_REQUEST:
            DmrHandleSubscriptionRequest(static_cast<const UpnpSubscriptionRequest*>(event));
            break;
        default:
            break;
    }
    return 0;
}

// ---- Start and stop ----------------------------------------------------------

int QiraMediaRenderStart(const char* ipAddress, unsigned short port, const char* descDocName,
                         const char* webDirName) {
    // DmrStateLock is a process-wide mutex that exists before the start.
    const char* docName = (descDocName != nullptr && descDocName[0] != '\0') ? descDocName : "description.xml";
    const char* webDir = (webDirName != nullptr && webDirName[0] != '\0') ? webDirName : "./web";
    const char* hostIp = (ipAddress != nullptr && ipAddress[0] != '\0') ? ipAddress : nullptr;

    int ret = UpnpInit(hostIp, port);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }

    char uuid[44];
    std::memset(uuid, 0, sizeof(uuid));
    UpnpGetUuid(uuid, sizeof(uuid));
    DMRSetDescription(uuid);
    DmrMakeAccessToken(DmrNewSecretToken().c_str());

    char descUrl[200];
    const char* serverIp = UpnpGetServerIpAddress();
    std::snprintf(descUrl, sizeof(descUrl), "http://%s:%d/%s", serverIp != nullptr ? serverIp : "",
                  UpnpGetServerPort(), docName);

    ret = UpnpSetWebServerRootDir(webDir);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }

    g_registeredHandle = -1;
    ret = UpnpRegisterRootDevice(descUrl, QiraDeviceCallbackEventHandler, &g_registeredHandle,
                                 &g_registeredHandle);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_deviceHandle = g_registeredHandle;
    }

    QiraDeviceStateTableInit(descUrl);

    ret = UpnpSendAdvertisement(g_registeredHandle, 100);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_deviceHandle = -1;
        return ret;
    }
    return 0;
}

int QiraMediaRenderStop() {
    UpnpUnRegisterRootDevice(g_registeredHandle);
    UpnpFinish();
    std::lock_guard<std::mutex> guard(DmrStateLock);
    g_deviceHandle = -1;
    g_registeredHandle = -1;
    return 0;
}

// ---- Caller address ------------------------------------------------------------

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
    CopyText(out, size < 65 ? size : 65, text);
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

// Fuzz target for the renderer's request handling. Each input becomes a
// short series of operations: action requests (known or arbitrary action
// names, structured or raw XML bodies, arbitrary argument values, callers
// that are paired, strangers, loopback or not IPv4), state-variable queries,
// subscription requests, and state writes as the player makes them.
//
// Besides "no crash, no leak" it checks the access rules: a caller that was
// neither paired nor on the loopback network before its request never gets
// the token back and never reaches the application through an event.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

namespace {

constexpr const char* kUuid = "0a1b2c3d-4e5f-5a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPaired = "10.0.0.7";

IXML_Document* g_description = nullptr;
bool g_eventExpected = true;  // false while a request from an unpaired caller runs
int g_events = 0;

int OnEvent(int code, int pairCount, const DmrEventArg* pairs) {
    if (!g_eventExpected) {
        std::fprintf(stderr, "event %d reached the application for an unpaired caller\n", code);
        std::abort();
    }
    ++g_events;
    size_t total = 0;
    for (int i = 0; i < pairCount; ++i) total += std::strlen(pairs[i].name) + std::strlen(pairs[i].value);
    // Act as the player does with what it is handed.
    if (code == DMR_EVENT_SET_VOLUME && pairCount > 0) {
        DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, pairs[0].value, 0);
    } else if (code == DMR_EVENT_PLAY) {
        DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING");
    }
    return static_cast<int>(total & 1);
}

const char* const kActions[] = {
    "GetCurrentTransportActions", "GetDeviceCapabilities", "GetMediaInfo", "GetPositionInfo",
    "GetTransportInfo", "GetTransportSettings", "Next", "Pause", "Play", "Previous", "Seek",
    "SetAVTransportURI", "SetPlayMode", "Stop", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo",
    "GetProtocolInfo", "SetAuthorization", "SetDeviceAuthorization", "GetAuthorization", "GetMute",
    "SetMute", "GetVolume", "SetVolume", "SetGeneralAction", "play", "",
};
const char* const kArguments[] = {
    "InstanceID", "Speed", "Unit", "Target", "CurrentURI", "CurrentURIMetaData", "DesiredMute",
    "DesiredVolume", "Channel", "Token", "Enable", "DeviceIP", "Action", "Parameter", "u:Token",
};
const char* const kCallers[] = {kPaired, "192.168.1.50", "127.0.0.1", "10.0.0.8"};

template <size_t N>
std::string Pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
    return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

struct Caller {
    sockaddr_storage address{};
    std::string text;  // dotted IPv4 or empty
    bool loopback = false;
};

Caller MakeCaller(FuzzedDataProvider& in) {
    Caller c;
    const int kind = in.ConsumeIntegralInRange<int>(0, 6);
    if (kind <= 3) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&c.address);
        v4->sin_family = AF_INET;
        c.text = kCallers[kind];
        inet_pton(AF_INET, c.text.c_str(), &v4->sin_addr);
        c.loopback = kind == 2;
    } else if (kind == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&c.address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = in.ConsumeIntegral<uint32_t>();
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        c.text = text;
        c.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (kind == 5) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&c.address);
        v6->sin6_family = AF_INET6;
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(16);
        std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        c.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
                     (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
            c.text = text;
        }
    }  // kind 6: unknown family, no address
    return c;
}

// libixml 1.8.4 (the system's XML parser, which libupnp runs on every SOAP
// body before the renderer sees it) reads past the end of a buffer that ends
// in whitespace and a UTF-8 lead byte inside an unterminated section. That
// is the library's fault, reported separately; the bodies below never end
// that way (no embedded NUL, padding after raw bytes) so that the fuzzer
// keeps exploring the renderer's own code.
std::string WithoutNul(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = '.';
    }
    return text;
}

std::string MakeBody(FuzzedDataProvider& in, const std::string& action, int service,
                     std::vector<std::string>* deviceIps) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        return WithoutNul(in.ConsumeRandomLengthString(512)) + "    ";  // raw bytes
    }
    std::string body = "<u:" + DmrXmlEscape(action.empty() ? "A" : action) + " xmlns:u=\"" +
                       kDmrServiceTypes[service % DMR_SERVICE_COUNT] + "\">";
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; ++i) {
        std::string name = Pick(in, kArguments);
        if (name.empty() || name.find_first_of("<>&\"' /=") != std::string::npos) name = "X";
        const int shape = in.ConsumeIntegralInRange<int>(0, 3);
        std::string value = WithoutNul(in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 4096));
        if (name == "DeviceIP") deviceIps->push_back(value);
        if (shape == 0) {
            body += "<" + name + "/>";
        } else if (shape == 1) {
            body += "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
        } else if (shape == 2) {
            body += "<" + name + "><inner>" + DmrXmlEscape(value) + "</inner></" + name + ">";
        } else {
            body += "<" + name + ">" + DmrXmlEscape(value) + "</" + name + ">";
        }
    }
    return body + "</u:" + DmrXmlEscape(action.empty() ? "A" : action) + ">";
}

void RunAction(FuzzedDataProvider& in, std::vector<std::string>* deviceIps) {
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT);  // COUNT: foreign ids
    const std::string action = WithoutNul(Pick(in, kActions));
    const Caller caller = MakeCaller(in);
    const std::string body = MakeBody(in, action, service, deviceIps);

    UpnpActionRequest* request = UpnpActionRequest_new();
    if (service < DMR_SERVICE_COUNT) {
        UpnpActionRequest_strcpy_DevUDN(request, tv_service_table[service].UDN);
        UpnpActionRequest_strcpy_ServiceID(request, kDmrServiceIds[service]);
    } else {
        UpnpActionRequest_strcpy_DevUDN(request, in.ConsumeRandomLengthString(80).c_str());
        UpnpActionRequest_strcpy_ServiceID(request, in.ConsumeRandomLengthString(80).c_str());
    }
    UpnpActionRequest_strcpy_ActionName(request, action.c_str());
    IXML_Document* doc = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : ixmlParseBuffer(body.c_str());
    UpnpActionRequest_set_ActionRequest(request, doc);
    UpnpActionRequest_set_CtrlPtIPAddr(request, &caller.address);

    const bool paired = !caller.text.empty() && CheckUpnpAuthorization(caller.text.c_str()) == 1;
    const bool cms = service == DMR_SERVICE_CMS;
    g_eventExpected = paired || cms;  // ConnectionManager actions send no events anyway
    QiraDeviceCallbackEventHandler(UPNP_CONTROL_ACTION_REQUEST, request, nullptr);
    g_eventExpected = true;

    const int errCode = UpnpActionRequest_get_ErrCode(request);
    IXML_Document* response = UpnpActionRequest_get_ActionResult(request);
    if ((errCode == 0) != (response != nullptr)) {
        std::fprintf(stderr, "error code %d with%s response\n", errCode, response ? "" : "out");
        std::abort();
    }
    if (errCode != 0 && UpnpActionRequest_get_ErrStr_Length(request) == 0) {
        std::fprintf(stderr, "error code %d without text\n", errCode);
        std::abort();
    }
    if (response != nullptr) {
        DOMString text = ixmlPrintDocument(response);
        const bool leaked = text != nullptr && std::strstr(text, DmrAccessToken().c_str()) != nullptr &&
                            action == "GetAuthorization" && !paired && !caller.loopback;
        if (text != nullptr) ixmlFreeDOMString(text);
        if (leaked) {
            std::fprintf(stderr, "token handed to unpaired caller %s\n", caller.text.c_str());
            std::abort();
        }
        ixmlDocument_free(response);
    }
    if (doc != nullptr) ixmlDocument_free(doc);
    UpnpActionRequest_delete(request);
}

void RunQuery(FuzzedDataProvider& in) {
    UpnpStateVarRequest* request = UpnpStateVarRequest_new();
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT - 1);
    UpnpStateVarRequest_strcpy_DevUDN(request, tv_service_table[service].UDN);
    UpnpStateVarRequest_strcpy_ServiceID(request, kDmrServiceIds[service]);
    UpnpStateVarRequest_strcpy_StateVarName(request, in.ConsumeRandomLengthString(40).c_str());
    QiraDeviceCallbackEventHandler(UPNP_CONTROL_GET_VAR_REQUEST, request, nullptr);
    UpnpStateVarRequest_delete(request);
}

void RunSubscription(FuzzedDataProvider& in) {
    UpnpSubscriptionRequest* request = UpnpSubscriptionRequest_new();
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT - 1);
    UpnpSubscriptionRequest_strcpy_UDN(request, tv_service_table[service].UDN);
    UpnpSubscriptionRequest_strcpy_ServiceId(request, kDmrServiceIds[service]);
    UpnpSubscriptionRequest_strcpy_SID(request, in.ConsumeRandomLengthString(43).c_str());
    QiraDeviceCallbackEventHandler(UPNP_EVENT_SUBSCRIPTION_REQUEST, request, nullptr);
    UpnpSubscriptionRequest_delete(request);
}

void RunStateWrite(FuzzedDataProvider& in) {
    const int service = in.ConsumeIntegralInRange<int>(-1, DMR_SERVICE_COUNT);
    const int slot = in.ConsumeIntegralInRange<int>(-1, DMR_MAXVARS);
    const int flag = in.ConsumeIntegralInRange<int>(-1, 2);
    const std::string value = in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 3000);
    if (in.ConsumeBool()) {
        DmrNotifyVariable(service, slot, value.c_str());
    } else {
        DmrDeviceSetServiceTableVar(service, slot, value.c_str(), flag);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char description[4096];
    DmrSetFriendlyName(nullptr);
    if (DmrFormatDescription(kUuid, description, sizeof(description)) < 0) std::abort();
    g_description = ixmlParseBuffer(description);
    if (g_description == nullptr) std::abort();
    DmrMakeAccessToken(kUuid);
    DmrEventCallback = OnEvent;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Every input starts from the same state.
    if (DmrStateTableInitFromDocument(g_description) != 0) std::abort();
    SetUpnpAuthorizationToken(kPaired, 1);
    std::vector<std::string> deviceIps;

    const int steps = in.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < steps && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: RunQuery(in); break;
            case 1: RunSubscription(in); break;
            case 2: RunStateWrite(in); break;
            default: RunAction(in, &deviceIps); break;
        }
    }

    for (const char* c : kCallers) SetUpnpAuthorizationToken(c, 0);
    for (const std::string& ip : deviceIps) SetUpnpAuthorizationToken(ip.c_str(), 0);
    return 0;
}

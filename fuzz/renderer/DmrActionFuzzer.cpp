// Fuzz target for the renderer's request handling. Each input becomes a
// short series of operations: action requests (known or arbitrary action
// names, SOAP bodies as they arrive on the wire or raw bytes, arbitrary
// argument values, callers that are paired, strangers, loopback or not
// IPv4) through the dispatcher and its XML parser, state-variable queries,
// initial events of new subscriptions, and state writes as the player makes
// them.
//
// Besides "no crash, no leak" it checks the access rules and the output: a
// caller that was neither paired nor on the loopback network before its
// request may only pair (everything else is 401), never gets the token back
// and never reaches the application through an event; every initial event is
// well-formed XML.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>

#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

namespace {

// Device identity used in LLVMFuzzerInitialize both to format the description document and to
// derive the access token.
constexpr const char* kUuid = "0a1b2c3d-4e5f-5a6b-8c7d-9e0f1a2b3c4d";
// The only caller paired at the start of every input; it is also kCallers[0], so MakeCaller can
// pick it.
constexpr const char* kPaired = "10.0.0.7";

// Parsed once at initialization and reused by each input to rebuild the state table, so no run
// inherits state from the one before.
xmlDoc* g_description = nullptr;
bool g_eventExpected = true;  // false while a request from an unpaired caller runs
int g_events = 0;

// Installed as DmrEventCallback. It aborts when an event arrives while a stranger's request runs.
// Otherwise it reads every name and value, so a bad pointer shows up. It returns the parity of
// their total length, so the dispatcher sees both 0 and 1 depending on the input.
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
        // These writes run from inside DmrDispatchAction, because that is where the callback is
        // reached from.
        DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, pairs[0].value, 0);
    } else if (code == DMR_EVENT_PLAY) {
        DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING");
    }
    return static_cast<int>(total & 1);
}

// Known action names, plus a lowercase variant and the empty name; MakeBody writes the element as
// "A" for the empty one.
const char* const kActions[] = {
    "GetCurrentTransportActions", "GetDeviceCapabilities", "GetMediaInfo", "GetPositionInfo",
    "GetTransportInfo", "GetTransportSettings", "Next", "Pause", "Play", "Previous", "Seek",
    "SetAVTransportURI", "SetPlayMode", "Stop", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo",
    "GetProtocolInfo", "SetAuthorization", "SetDeviceAuthorization", "GetAuthorization", "GetMute",
    "SetMute", "GetVolume", "SetVolume", "SetGeneralAction", "play", "",
};
// "u:Token" is kept by MakeBody's name filter because ':' is not among the rejected characters.
const char* const kArguments[] = {
    "InstanceID", "Speed", "Unit", "Target", "CurrentURI", "CurrentURIMetaData", "DesiredMute",
    "DesiredVolume", "Channel", "Token", "Enable", "DeviceIP", "Action", "Parameter", "u:Token",
};
const char* const kCallers[] = {kPaired, "192.168.1.50", "127.0.0.1", "10.0.0.8"};

// If the first consumed bool is true, returns an arbitrary string of up to 64 characters;
// otherwise returns one list entry chosen by index 0..N-1.
template <size_t N>
std::string Pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
    return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// address is what the dispatcher sees; text and loopback are the fuzzer's own view, used to decide
// which access rules the reply must follow.
struct Caller {
    sockaddr_storage address{};
    std::string text;  // dotted IPv4 or empty
    bool loopback = false;
};

// Kinds 0-3 take a fixed caller, kind 4 takes any IPv4 address, and kind 5 takes an IPv6 address.
// Kind 6 leaves the family zero.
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
        // If fewer than 16 bytes remain, the rest of the address stays zero from the
        // value-initialized storage.
        if (!bytes.empty()) std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        // Only v4-mapped addresses get text. Other IPv6 callers keep empty text, so RunAction
        // never treats them as paired.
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

// Argument values keep no NUL: a NUL inside an XML text is not well-formed,
// and the parser would only stop there.
std::string WithoutNul(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = '.';
    }
    return text;
}

// One body in eight (a draw of 0 out of 0..7) is raw bytes. Every other body is an action element
// in the service type's namespace, holding up to six arguments. The service is taken modulo the
// count, so the foreign id DMR_SERVICE_COUNT gets service 0's type.
std::string MakeBody(FuzzedDataProvider& in, const std::string& action, int service,
                     std::vector<std::string>* deviceIps) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        return in.ConsumeRandomLengthString(512);  // raw bytes
    }
    std::string body = "<u:" + DmrXmlEscape(action.empty() ? "A" : action) + " xmlns:u=\"" +
                       kDmrServiceTypes[service % DMR_SERVICE_COUNT] + "\">";
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; ++i) {
        std::string name = Pick(in, kArguments);
        // An empty name, or one containing markup characters, would break the element, so it
        // becomes "X".
        if (name.empty() || name.find_first_of("<>&\"' /=") != std::string::npos) name = "X";
        const int shape = in.ConsumeIntegralInRange<int>(0, 3);
        // A value drawn with the longer limit can be up to 4096 characters. In the CDATA shape the
        // value is inserted without escaping.
        std::string value = WithoutNul(in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 4096));
        // Collected so the test input can revoke any authorization these addresses gained during
        // the run.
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
    body += "</u:" + DmrXmlEscape(action.empty() ? "A" : action) + ">";
    // Wraps the element in a SOAP envelope as it arrives on the wire. Without the wrap, the
    // dispatcher gets the bare action element.
    if (in.ConsumeBool()) {
        // As it arrives on the wire.
        body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
               body + "</s:Body></s:Envelope>";
    }
    return body;
}

void RunAction(FuzzedDataProvider& in, std::vector<std::string>* deviceIps) {
    // The value DMR_SERVICE_COUNT stands for a service that does not exist; its UDN and service id
    // then come from the input.
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT);  // COUNT: foreign ids
    const std::string action = WithoutNul(Pick(in, kActions));
    const Caller caller = MakeCaller(in);
    const std::string body = MakeBody(in, action, service, deviceIps);

    std::string udn, serviceId;
    if (service < DMR_SERVICE_COUNT) {
        udn = tv_service_table[service].UDN;
        serviceId = kDmrServiceIds[service];
    } else {
        udn = in.ConsumeRandomLengthString(80);
        serviceId = in.ConsumeRandomLengthString(80);
    }
    DmrActionCall call;
    call.udn = udn;
    call.serviceId = serviceId;
    call.actionName = action;
    call.body = body;
    call.caller = &caller.address;

    // Judged before dispatch, so a pairing granted by this very request does not change how its
    // reply is checked.
    const bool paired = !caller.text.empty() && CheckUpnpAuthorization(caller.text.c_str()) == 1;
    const bool stranger = !paired && !caller.loopback;
    // Cleared only while this request runs. Events raised later by state writes or other callers
    // are still allowed.
    g_eventExpected = !stranger;
    DmrActionReply reply;
    DmrDispatchAction(call, &reply);
    g_eventExpected = true;

    // A reply must have a response exactly when its error code is 0.
    if ((reply.errCode == 0) != (reply.response != nullptr)) {
        std::fprintf(stderr, "error code %d with%s response\n", reply.errCode, reply.response ? "" : "out");
        std::abort();
    }
    if (reply.errCode != 0 && reply.errText.empty()) {
        std::fprintf(stderr, "error code %d without text\n", reply.errCode);
        std::abort();
    }
    // A stranger's only allowed exception: the two pairing actions on the connection manager
    // service.
    const bool pairing = service == DMR_SERVICE_CMS && (action == "SetAuthorization" || action == "SetDeviceAuthorization");
    if (stranger && !pairing && reply.errCode != 401) {
        std::fprintf(stderr, "%s answered %d to stranger %s\n", action.c_str(), reply.errCode, caller.text.c_str());
        std::abort();
    }
    if (reply.response) {
        for (const auto& [name, value] : reply.response->outputs) {
            // The empty-token case is skipped because every value contains an empty string.
            if (stranger && !DmrAccessToken().empty() && value.find(DmrAccessToken()) != std::string::npos) {
                std::fprintf(stderr, "token handed to unpaired caller %s\n", caller.text.c_str());
                std::abort();
            }
        }
    }
}

// The result is ignored; this only drives the lookup with arbitrary variable names of up to 40
// characters.
void RunQuery(FuzzedDataProvider& in) {
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT - 1);
    std::string value;
    DmrQueryStateVariable(service, in.ConsumeRandomLengthString(40), &value);
}

// The initial event a new subscriber gets must be well-formed whatever the
// values hold.
void RunSubscription(FuzzedDataProvider& in) {
    const int service = in.ConsumeIntegralInRange<int>(0, DMR_SERVICE_COUNT - 1);
    std::string body;
    {
        // The Locked suffix means the caller must hold DmrStateLock, which this guard does for the
        // call.
        std::lock_guard<std::mutex> guard(DmrStateLock);
        body = DmrInitialEventLocked(service);
    }
    // XML_PARSE_NONET keeps the parser off the network, and the error flags keep it quiet. A null
    // document is the only failure signal.
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        std::fprintf(stderr, "initial event is not well-formed: %s\n", body.c_str());
        std::abort();
    }
    xmlFreeDoc(doc);
}

void RunStateWrite(FuzzedDataProvider& in) {
    // The ranges reach one step outside each table (-1 and the count), so the setters see
    // out-of-range service, slot and flag values too.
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
    // Aborts if formatting fails or does not fit the 4096-byte buffer, which DmrFormatDescription
    // reports with a negative return.
    if (DmrFormatDescription(kUuid, description, sizeof(description)) < 0) std::abort();
    g_description = DmrParseXml(description);
    if (g_description == nullptr) std::abort();
    // Built once from the fixed UUID, so every input checks against the same token.
    DmrMakeAccessToken(kUuid);
    DmrEventCallback = OnEvent;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Every input starts from the same state.
    if (DmrStateTableInitFromDocument(g_description) != 0) std::abort();
    // Pairs kPaired, so RunAction sees one paired caller alongside strangers and loopback callers.
    SetUpnpAuthorizationToken(kPaired, 1);
    std::vector<std::string> deviceIps;

    // One to six steps. Each of query, subscription and state write has one chance in ten, and
    // actions get the other seven.
    const int steps = in.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < steps && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: RunQuery(in); break;
            case 1: RunSubscription(in); break;
            case 2: RunStateWrite(in); break;
            default: RunAction(in, &deviceIps); break;
        }
    }

    // Revokes every fixed caller and every DeviceIP seen, so no authorization made by this input
    // carries into the next.
    for (const char* c : kCallers) SetUpnpAuthorizationToken(c, 0);
    for (const std::string& ip : deviceIps) SetUpnpAuthorizationToken(ip.c_str(), 0);
    return 0;
}

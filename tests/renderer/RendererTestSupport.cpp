#include "RendererTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "qirarender_internal.h"

namespace dmrtest {
namespace {

std::mutex g_recorderLock;
EventRecorder* g_recorder = nullptr;  // guarded by g_recorderLock

}  // namespace

EventRecorder::EventRecorder(Reaction reaction) : m_reaction(std::move(reaction)) {
    std::lock_guard<std::mutex> guard(g_recorderLock);
    g_recorder = this;
    DmrEventCallback = &EventRecorder::OnEvent;
}

EventRecorder::~EventRecorder() {
    std::lock_guard<std::mutex> guard(g_recorderLock);
    DmrEventCallback = nullptr;
    g_recorder = nullptr;
}

int EventRecorder::OnEvent(int code, int pairCount, const DmrEventArg* pairs) {
    RecordedEvent event;
    event.code = code;
    for (int i = 0; i < pairCount; ++i) {
        event.pairs.emplace_back(pairs[i].name != nullptr ? pairs[i].name : "<null>",
                                 pairs[i].value != nullptr ? pairs[i].value : "<null>");
    }
    std::lock_guard<std::mutex> guard(g_recorderLock);
    if (g_recorder == nullptr) return 0;
    if (g_recorder->m_reaction) g_recorder->m_reaction(event);
    {
        std::lock_guard<std::mutex> inner(g_recorder->m_lock);
        g_recorder->m_events.push_back(event);
    }
    g_recorder->m_changed.notify_all();
    return 0;
}

std::vector<RecordedEvent> EventRecorder::Events() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.clear();
}

bool EventRecorder::WaitFor(int code, RecordedEvent* out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    const bool found = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const RecordedEvent& e : m_events) {
            if (e.code == code) return true;
        }
        return false;
    });
    if (found && out != nullptr) {
        for (const RecordedEvent& e : m_events) {
            if (e.code == code) *out = e;
        }
    }
    return found;
}

void PlayerLikeReaction(const RecordedEvent& event) {
    switch (event.code) {
        case DMR_EVENT_PLAY: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING"); break;
        case DMR_EVENT_PAUSE: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PAUSED_PLAYBACK"); break;
        case DMR_EVENT_STOP: DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "STOPPED"); break;
        case DMR_EVENT_SET_VOLUME:
            if (!event.pairs.empty()) {
                DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, event.pairs[0].second.c_str(), 0);
            }
            break;
        case DMR_EVENT_SET_MUTE:
            if (!event.pairs.empty()) {
                DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_MUTE, event.pairs[0].second.c_str(), 0);
            }
            break;
        default: break;
    }
}

ActionOutcome RunAction(int service, const std::string& action, const std::string& argsXml,
                        const std::string& callerIp, const std::string& udn,
                        const std::string& serviceId) {
    ActionOutcome outcome;
    UpnpActionRequest* request = UpnpActionRequest_new();
    std::string ownUdn, ownServiceId;
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        ownUdn = tv_service_table[service].UDN;
        ownServiceId = kDmrServiceIds[service];
    }
    UpnpActionRequest_strcpy_DevUDN(request, udn.empty() ? ownUdn.c_str() : udn.c_str());
    UpnpActionRequest_strcpy_ServiceID(request, serviceId.empty() ? ownServiceId.c_str() : serviceId.c_str());
    UpnpActionRequest_strcpy_ActionName(request, action.c_str());

    const std::string body = "<u:" + action + " xmlns:u=\"" + kDmrServiceTypes[service] + "\">" +
                             argsXml + "</u:" + action + ">";
    IXML_Document* requestDoc = ixmlParseBuffer(body.c_str());
    EXPECT_NE(requestDoc, nullptr) << body;
    UpnpActionRequest_set_ActionRequest(request, requestDoc);

    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, callerIp.c_str(), &v4->sin_addr);
    UpnpActionRequest_set_CtrlPtIPAddr(request, &address);

    QiraDeviceCallbackEventHandler(UPNP_CONTROL_ACTION_REQUEST, request, nullptr);

    outcome.errCode = UpnpActionRequest_get_ErrCode(request);
    outcome.errStr = UpnpActionRequest_get_ErrStr_cstr(request);
    IXML_Document* response = UpnpActionRequest_get_ActionResult(request);
    if (response != nullptr) {
        outcome.hasResponse = true;
        IXML_Node* element = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node*>(response));
        if (element != nullptr) {
            outcome.responseName = ixmlNode_getNodeName(element);
            const char* ns = ixmlNode_getNamespaceURI(element);
            outcome.responseNamespace = ns != nullptr ? ns : "";
            for (IXML_Node* arg = ixmlNode_getFirstChild(element); arg != nullptr;
                 arg = ixmlNode_getNextSibling(arg)) {
                IXML_Node* text = ixmlNode_getFirstChild(arg);
                const char* value = text != nullptr ? ixmlNode_getNodeValue(text) : nullptr;
                outcome.outputs[ixmlNode_getNodeName(arg)] = value != nullptr ? value : "";
                outcome.outputOrder.push_back(ixmlNode_getNodeName(arg));
            }
        }
        ixmlDocument_free(response);
    }
    if (requestDoc != nullptr) ixmlDocument_free(requestDoc);
    UpnpActionRequest_delete(request);
    return outcome;
}

void FillStateTable(const char* uuid) {
    char description[4096];
    ASSERT_GT(DmrFormatDescription(uuid, description, sizeof(description)), 0);
    IXML_Document* doc = ixmlParseBuffer(description);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(DmrStateTableInitFromDocument(doc), 0);
    ixmlDocument_free(doc);
}

}  // namespace dmrtest

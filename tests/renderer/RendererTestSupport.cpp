/*
 * Test helpers for the renderer. EventRecorder makes itself the target of DmrEventCallback for its
 * lifetime and copies each event into a list that other threads can wait on. It can first run a
 * reaction such as PlayerLikeReaction, which updates the state table as a player would.
 * ParseStrict parses without network access or error output, and FillStateTable rebuilds the state
 * table from a freshly formatted description. RunAction wraps arguments in an action element of
 * the service's namespace, dispatches it as an IPv4 caller and flattens the reply into an
 * ActionOutcome.
 */
#include "RendererTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "qirarender_internal.h"

namespace dmrtest {
namespace {

// The pointer is read and cleared under this lock, so OnEvent never reaches a recorder whose
// destructor has run.
std::mutex g_recorderLock;
EventRecorder* g_recorder = nullptr;  // guarded by g_recorderLock

}  // namespace

EventRecorder::EventRecorder(Reaction reaction) : m_reaction(std::move(reaction)) {
    std::lock_guard<std::mutex> guard(g_recorderLock);
    g_recorder = this;
    // A later recorder replaces an earlier one, and whichever is destroyed first clears both the
    // callback and the pointer.
    DmrEventCallback = &EventRecorder::OnEvent;
}

EventRecorder::~EventRecorder() {
    std::lock_guard<std::mutex> guard(g_recorderLock);
    DmrEventCallback = nullptr;
    g_recorder = nullptr;
}

// Null names or values are recorded as "<null>". The reaction runs under g_recorderLock before the
// event is stored, so a waiter sees the event only after the reaction's table changes are done. A
// reaction that created or destroyed a recorder would block on the same non-recursive mutex.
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

// The predicate scans the stored events, so an event recorded before the call also counts. It
// gives false after timeoutMs. When several events match, out receives the last one.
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

// Play, pause and stop set TransportState. Volume and mute store the first pair's value, and any
// other code is ignored.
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

// Empty text returns null without calling the parser.
xmlDoc* ParseStrict(const std::string& text) {
    if (text.empty()) return nullptr;
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

ActionOutcome RunAction(int service, const std::string& action, const std::string& argsXml,
                        const std::string& callerIp, const std::string& udn,
                        const std::string& serviceId) {
    ActionOutcome outcome;
    std::string ownUdn, ownServiceId;
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        ownUdn = tv_service_table[service].UDN;
        ownServiceId = kDmrServiceIds[service];
    }
    const std::string body = "<u:" + action + " xmlns:u=\"" + kDmrServiceTypes[service] + "\">" +
                             argsXml + "</u:" + action + ">";
    xmlDoc* check = ParseStrict(body);
    EXPECT_NE(check, nullptr) << body;
    if (check != nullptr) xmlFreeDoc(check);

    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, callerIp.c_str(), &v4->sin_addr);

    DmrActionCall call;
    // An empty udn or serviceId falls back to the service's own identity, which was read under the
    // lock above.
    call.udn = udn.empty() ? ownUdn : udn;
    call.serviceId = serviceId.empty() ? ownServiceId : serviceId;
    call.actionName = action;
    call.body = body;
    call.caller = &address;
    DmrActionReply reply;
    DmrDispatchAction(call, &reply);

    outcome.errCode = reply.errCode;
    outcome.errStr = reply.errText;
    if (reply.response) {
        outcome.hasResponse = true;
        // The response name and namespace come from the reply's action and service. outputOrder
        // keeps the order of the outputs, while a repeated name keeps only its last value in
        // outputs.
        outcome.responseName = "u:" + reply.response->action + "Response";
        outcome.responseNamespace = kDmrServiceTypes[reply.response->service];
        for (const auto& [name, value] : reply.response->outputs) {
            outcome.outputs[name] = value;
            outcome.outputOrder.push_back(name);
        }
    }
    return outcome;
}

// These ASSERT macros return only from this void helper, so a failure is recorded but the calling
// test keeps running.
void FillStateTable(const char* uuid) {
    char description[4096];
    ASSERT_GT(DmrFormatDescription(uuid, description, sizeof(description)), 0);
    xmlDoc* doc = ParseStrict(description);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(DmrStateTableInitFromDocument(doc), 0);
    xmlFreeDoc(doc);
}

}  // namespace dmrtest

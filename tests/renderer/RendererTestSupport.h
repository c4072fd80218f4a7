#pragma once
// Helpers for driving the renderer's request handling in-process: an event
// recorder installed as DmrEventCallback, and action requests built the way
// the serving side hands them to the dispatcher.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "qirarender.h"

namespace dmrtest {

struct RecordedEvent {
    int code = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Records every event the renderer sends while it is alive. An optional
// reaction runs inside the callback (on the library thread), as the
// application's player would.
class EventRecorder {
public:
    using Reaction = std::function<void(const RecordedEvent&)>;

    explicit EventRecorder(Reaction reaction = {});
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<RecordedEvent> Events() const;
    void Clear();
    // Waits (bounded) until an event with `code` has been recorded; returns it.
    bool WaitFor(int code, RecordedEvent* out, int timeoutMs = 10000);

private:
    static int OnEvent(int code, int pairCount, const DmrEventArg* pairs);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;  // guarded by m_lock
    Reaction m_reaction;                  // set at construction
};

// The reaction of a minimal player: Play, Pause and Stop report their
// transport state through LastChange; SetVolume and SetMute store the value.
void PlayerLikeReaction(const RecordedEvent& event);

struct ActionOutcome {
    int errCode = 0;
    std::string errStr;
    bool hasResponse = false;
    std::string responseName;  // tag of the response element, e.g. "u:PlayResponse"
    std::string responseNamespace;
    std::map<std::string, std::string> outputs;  // output arguments in the response
    std::vector<std::string> outputOrder;         // their names in document order
};

// Strict XML parse (no recovery); null when the text is not well-formed.
xmlDoc* ParseStrict(const std::string& text);

// Runs one action through the dispatcher as the serving side does:
// `argsXml` is the inside of the action element, `callerIp` the control
// point's IPv4 address. `udn`/`serviceId` empty take the service's own.
ActionOutcome RunAction(int service, const std::string& action, const std::string& argsXml,
                        const std::string& callerIp, const std::string& udn = "",
                        const std::string& serviceId = "");

// Fills the state table from the description made for `uuid`.
void FillStateTable(const char* uuid);

}  // namespace dmrtest

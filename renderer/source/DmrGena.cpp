// GENA subscriptions and NOTIFY delivery on the renderer's thread.
#include "DmrGena.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qirarender_internal.h"

// One subscriber of one service. It is held by shared_ptr in m_subs and by each pending Sending,
// so it stays alive after removal from the list until its NOTIFY completes. sid, service and host
// must all match before a renewal or unsubscribe applies to it.
struct DmrGena::Subscription {
    std::string sid;
    int service = 0;
    uint32_t host = 0;  // subscriber, network order
    std::string callback;
    // Absolute deadline in the clock's milliseconds: now + granted * 1000, e.g. now 10000 with 300
    // s granted gives 310000. ExpireLocked drops the subscription once now reaches it.
    int64_t expiresMs = 0;
    // SEQ for the next body Pump takes. It starts at 0, so the initial event queued in Subscribe
    // always goes out with SEQ 0.
    uint32_t nextSeq = 0;
    std::deque<std::string> queue;  // event bodies not yet sent; guarded by m_lock
    bool inFlight = false;          // guarded by m_lock
    std::atomic<bool> dropped{false};  // set under m_lock, read anywhere
    SoupSession* session = nullptr;     // renderer thread
    GCancellable* cancel = nullptr;     // renderer thread

    // Runs when the last shared_ptr goes. That can be after the entry has left m_subs, once OnSent
    // has freed its Sending.
    ~Subscription() {
        if (cancel != nullptr) g_object_unref(cancel);
        if (session != nullptr) g_object_unref(session);
    }
};

// One NOTIFY under way: keeps its subscription alive until the answer.
struct DmrGena::Sending {
    // Read by OnSent only when the send was neither cancelled nor dropped; the destructor cancels
    // every send before this object goes.
    DmrGena* gena;
    std::shared_ptr<Subscription> sub;
};

namespace {

void Answer(SoupServerMessage* message, guint status) {
    soup_server_message_set_status(message, status, nullptr);
}

// Returns nullptr when the header is absent. The pointer stays valid only as long as the message
// does.
const char* Header(SoupServerMessage* message, const char* name) {
    return soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
}

// "Second-N" clamped to 1..limit; "infinite", absent or unreadable: limit.
int GrantedTimeout(const char* header, int limit) {
    // Worked cases: "Second-0" gives 1, "Second-3600" with limit 1800 gives 1800, and
    // "Second-infinite" fails the digit check and gives the limit.
    if (header == nullptr) return limit;
    constexpr std::string_view kPrefix = "Second-";
    const std::string_view text(header);
    // A bare "Second-" fails the length test. The prefix is compared case-insensitively.
    if (text.size() <= kPrefix.size() || g_ascii_strncasecmp(header, "Second-", kPrefix.size()) != 0) return limit;
    const std::string_view digits = text.substr(kPrefix.size());
    // At most nine digits (999999999) always fit in an int, so atoi cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return limit;
    const int value = std::atoi(std::string(digits).c_str());
    return value < 1 ? 1 : std::min(value, limit);
}

}  // namespace

// The 30-second expiry timer gets `this` with no destroy notify, so the destructor must destroy it
// before anything else.
DmrGena::DmrGena(GMainContext* context, uint32_t ownAddress, uint32_t netmask, Clock clock)
    : m_context(context), m_ownAddress(ownAddress), m_netmask(netmask), m_clock(clock) {
    m_expireSource = g_timeout_source_new_seconds(30);
    g_source_set_callback(m_expireSource, &DmrGena::ExpireThunk, this, nullptr);
    g_source_attach(m_expireSource, m_context);
}

// Order matters. Stop the timer, then under the lock remove any pending pump source, take every
// subscription and mark it dropped. Cancelling happens only after the lock is released.
DmrGena::~DmrGena() {
    g_source_destroy(m_expireSource);
    g_source_unref(m_expireSource);
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pumpSource != nullptr) {
            g_source_destroy(m_pumpSource);
            g_source_unref(m_pumpSource);
            m_pumpSource = nullptr;
        }
        subs.swap(m_subs);
        for (auto& sub : subs) sub->dropped = true;
    }
    // Sends under way end with "cancelled" and see `dropped`; they no longer
    // touch this object.
    for (auto& sub : subs) g_cancellable_cancel(sub->cancel);
}

size_t DmrGena::Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_subs.size();
}

// A SUBSCRIBE with SID is a renewal and must carry neither CALLBACK nor NT (400). One without SID
// is a new subscription. Any other method gets 405.
void DmrGena::Handle(SoupServerMessage* message, int service, uint32_t peer, bool peerLocal) {
    const char* method = soup_server_message_get_method(message);
    if (std::strcmp(method, "SUBSCRIBE") == 0) {
        const char* sid = Header(message, "SID");
        if (sid != nullptr) {
            if (Header(message, "CALLBACK") != nullptr || Header(message, "NT") != nullptr) {
                Answer(message, SOUP_STATUS_BAD_REQUEST);
                return;
            }
            Renew(message, service, peer, sid);
        } else {
            Subscribe(message, service, peer, peerLocal);
        }
    } else if (std::strcmp(method, "UNSUBSCRIBE") == 0) {
        Unsubscribe(message, service, peer);
    } else {
        Answer(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
    }
}

bool DmrGena::CallbackAllowed(const std::string& header, uint32_t peer, bool peerLocal, std::string* chosen) const {
    // CALLBACK: <url1><url2>...; the first http URL with an IPv4 literal is
    // used. Names are never looked up.
    const size_t open = header.find('<');
    // The search for '>' starts at '<', so a stray '>' earlier in the header is not taken as the
    // end.
    const size_t close = header.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return false;
    const std::string url = header.substr(open + 1, close - open - 1);
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    bool allowed = false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    in_addr addr{};
    if (scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 && host != nullptr &&
        inet_pton(AF_INET, host, &addr) == 1) {
        // s_addr is network order; after ntohl the top byte is the first octet, so 127.x.x.x
        // counts as loopback.
        const bool loopback = (ntohl(addr.s_addr) >> 24) == 127;
        // A callback elsewhere would make the renderer send its events (and
        // the current URI) to any host of the subscriber's choosing: only the
        // subscriber itself, a host of the renderer's own network, or
        // loopback for a subscriber on this machine.
        allowed = loopback ? peerLocal
                           : addr.s_addr == peer || (addr.s_addr & m_netmask) == (m_ownAddress & m_netmask);
    }
    g_uri_unref(uri);
    // `chosen` is written only on success.
    if (allowed) *chosen = url;
    return allowed;
}

// Caller holds m_lock and gives a valid index. The shared_ptr is copied before the erase so the
// object survives it. Marking it dropped and cancelling makes a pending send end without touching
// this object.
void DmrGena::DropLocked(size_t index) {
    std::shared_ptr<Subscription> sub = m_subs[index];
    m_subs.erase(m_subs.begin() + static_cast<std::ptrdiff_t>(index));
    sub->dropped = true;
    if (sub->cancel != nullptr) g_cancellable_cancel(sub->cancel);
}

// Walks backwards so that erasing index i does not skip the entry that moves into its place.
void DmrGena::ExpireLocked(int64_t now) {
    for (size_t i = m_subs.size(); i-- > 0;) {
        if (m_subs[i]->expiresMs <= now || m_subs[i]->dropped) DropLocked(i);
    }
}

// A new subscription needs NT exactly "upnp:event" and an acceptable CALLBACK; otherwise the
// answer is 412.
void DmrGena::Subscribe(SoupServerMessage* message, int service, uint32_t peer, bool peerLocal) {
    const char* nt = Header(message, "NT");
    const char* callbackHeader = Header(message, "CALLBACK");
    if (nt == nullptr || std::strcmp(nt, "upnp:event") != 0 || callbackHeader == nullptr) {
        Answer(message, SOUP_STATUS_PRECONDITION_FAILED);
        return;
    }
    std::string callback;
    if (!CallbackAllowed(callbackHeader, peer, peerLocal, &callback)) {
        Answer(message, SOUP_STATUS_PRECONDITION_FAILED);
        return;
    }
    const int granted = GrantedTimeout(Header(message, "TIMEOUT"), kMaxTimeoutS);

    auto sub = std::make_shared<Subscription>();
    char* uuid = g_uuid_string_random();
    // The SID is "uuid:" plus a random UUID; renewals and unsubscribes must quote it.
    sub->sid = std::string("uuid:") + uuid;
    g_free(uuid);
    sub->service = service;
    sub->host = peer;
    sub->callback = callback;
    sub->cancel = g_cancellable_new();
    // m_ownAddress is already in network order, which is the byte order this constructor reads.
    // Port 0 leaves the choice of port to the system.
    GInetAddress* local = g_inet_address_new_from_bytes(reinterpret_cast<const guint8*>(&m_ownAddress),
                                                        G_SOCKET_FAMILY_IPV4);
    GSocketAddress* localAddress = g_inet_socket_address_new(local, 0);
    // One connection and a short I/O time-out per subscriber: a callback that
    // never answers holds up only its own events. Sent from the renderer's
    // own address, except to a callback on loopback.
    const bool toLoopback = callback.find("://127.") != std::string::npos;
    // A single connection per subscriber with kNotifyTimeoutS of I/O time-out. Setting
    // proxy-resolver to nullptr sends straight to the callback and never through a proxy.
    sub->session = soup_session_new_with_options("timeout", kNotifyTimeoutS, "idle-timeout", 30u, "max-conns", 1,
                                                 "max-conns-per-host", 1, "user-agent", "QiraRenderer/1.0 UPnP/1.0",
                                                 "proxy-resolver", nullptr, nullptr);
    if (!toLoopback) g_object_set(sub->session, "local-address", localAddress, nullptr);
    g_object_unref(localAddress);
    g_object_unref(local);

    {
        // The initial event carries the values as they are now, and no
        // change after them can overtake it: the state lock is held from the
        // snapshot until the subscription is in the list.
        std::lock_guard<std::mutex> state(DmrStateLock);
        // Lock order is DmrStateLock, then m_lock. Publish is called with DmrStateLock held and
        // then takes m_lock, which is the same order, so the two cannot deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        const int64_t now = m_clock();
        // Expired and dropped entries go first, so they count toward neither limit.
        ExpireLocked(now);
        size_t sameHost = 0;
        for (const auto& s : m_subs) sameHost += (s->host == peer && s->service == service) ? 1 : 0;
        // Drops the oldest entries of this host and service until fewer than kPerHostPerService
        // remain. With 4 already held, one is dropped; the new one then makes 4 again.
        for (size_t i = 0; i < m_subs.size() && sameHost >= kPerHostPerService;) {
            if (m_subs[i]->host == peer && m_subs[i]->service == service) {
                DropLocked(i);
                --sameHost;
            } else {
                ++i;
            }
        }
        // The list is oldest first, so index 0 is the oldest of all. One insertion needs at most
        // one drop.
        if (m_subs.size() >= kTotal) DropLocked(0);
        sub->expiresMs = now + static_cast<int64_t>(granted) * 1000;
        // Queued before any later Publish can run, so the initial event is the first body sent.
        sub->queue.push_back(DmrInitialEventLocked(service));
        m_subs.push_back(sub);
    }

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "SID", sub->sid.c_str());
    const std::string timeout = "Second-" + std::to_string(granted);
    soup_message_headers_replace(headers, "TIMEOUT", timeout.c_str());
    // Sets an empty body so the 200 answer carries no content.
    soup_server_message_set_response(message, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
    Answer(message, SOUP_STATUS_OK);
    // Called after the locks are released: SchedulePump takes m_lock itself, and std::mutex is not
    // recursive.
    SchedulePump();
}

// The renewal sets a new deadline counted from now. An unknown SID, another host, or a
// subscription that expired in the sweep just before all get 412.
void DmrGena::Renew(SoupServerMessage* message, int service, uint32_t peer, std::string_view sid) {
    const int granted = GrantedTimeout(Header(message, "TIMEOUT"), kMaxTimeoutS);
    std::lock_guard<std::mutex> guard(m_lock);
    ExpireLocked(m_clock());
    for (auto& sub : m_subs) {
        // Only the host that subscribed may renew.
        if (sub->sid != sid || sub->service != service || sub->host != peer) continue;
        sub->expiresMs = m_clock() + static_cast<int64_t>(granted) * 1000;
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_replace(headers, "SID", sub->sid.c_str());
        const std::string timeout = "Second-" + std::to_string(granted);
        soup_message_headers_replace(headers, "TIMEOUT", timeout.c_str());
        soup_server_message_set_response(message, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
        Answer(message, SOUP_STATUS_OK);
        return;
    }
    Answer(message, SOUP_STATUS_PRECONDITION_FAILED);
}

// A missing SID gets 412; a SID together with CALLBACK or NT gets 400. Dropping cancels any NOTIFY
// still under way.
void DmrGena::Unsubscribe(SoupServerMessage* message, int service, uint32_t peer) {
    const char* sid = Header(message, "SID");
    if (sid == nullptr || Header(message, "CALLBACK") != nullptr || Header(message, "NT") != nullptr) {
        Answer(message, sid == nullptr ? SOUP_STATUS_PRECONDITION_FAILED : SOUP_STATUS_BAD_REQUEST);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_subs.size(); ++i) {
        // Only the host that subscribed may end a subscription.
        if (m_subs[i]->sid != sid || m_subs[i]->service != service || m_subs[i]->host != peer) continue;
        DropLocked(i);
        soup_server_message_set_response(message, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
        Answer(message, SOUP_STATUS_OK);
        return;
    }
    Answer(message, SOUP_STATUS_PRECONDITION_FAILED);
}

// The caller holds DmrStateLock; this takes m_lock after it. At 32 queued bodies the 33rd marks
// the subscriber dropped instead of queueing.
void DmrGena::Publish(int service, const std::string& body) {
    bool any = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& sub : m_subs) {
            if (sub->service != service || sub->dropped) continue;
            if (sub->queue.size() >= kQueueMax) {
                // Too far behind (a callback that does not answer): the
                // subscription ends; the pump removes it.
                sub->dropped = true;
                sub->queue.clear();
            } else {
                sub->queue.push_back(body);
            }
            // Also set for a subscriber just dropped, so the pump runs and removes it.
            any = true;
        }
    }
    if (any) SchedulePump();
}

// At most one idle source is pending at a time. Work queued before it runs is seen by that run.
void DmrGena::SchedulePump() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pumpSource != nullptr) return;
    m_pumpSource = g_idle_source_new();
    g_source_set_callback(m_pumpSource, &DmrGena::PumpThunk, this, nullptr);
    g_source_attach(m_pumpSource, m_context);
}

// m_pumpSource is cleared under the lock before Pump runs, so a SchedulePump during or after Pump
// (e.g. from OnSent) attaches a fresh source. The unref releases the reference g_idle_source_new
// gave.
gboolean DmrGena::PumpThunk(gpointer self) {
    auto* gena = static_cast<DmrGena*>(self);
    {
        std::lock_guard<std::mutex> guard(gena->m_lock);
        if (gena->m_pumpSource != nullptr) {
            g_source_unref(gena->m_pumpSource);
            gena->m_pumpSource = nullptr;
        }
    }
    gena->Pump();
    return G_SOURCE_REMOVE;
}

// Sweeps every 30 seconds; G_SOURCE_CONTINUE keeps the timer running until the destructor destroys
// it.
gboolean DmrGena::ExpireThunk(gpointer self) {
    auto* gena = static_cast<DmrGena*>(self);
    std::lock_guard<std::mutex> guard(gena->m_lock);
    gena->ExpireLocked(gena->m_clock());
    return G_SOURCE_CONTINUE;
}

// At most one NOTIFY per subscriber is in flight, so its events arrive in queue order. Bodies are
// picked under the lock and sent after it is released, because Send's failure path locks m_lock.
void DmrGena::Pump() {
    struct Next {
        std::shared_ptr<Subscription> sub;
        std::string body;
        uint32_t seq;
    };
    std::vector<Next> next;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = m_subs.size(); i-- > 0;) {
            if (m_subs[i]->dropped) DropLocked(i);
        }
        for (auto& sub : m_subs) {
            if (sub->inFlight || sub->queue.empty()) continue;
            sub->inFlight = true;
            // The body is moved out before pop_front, so the queue does not copy the string.
            next.push_back({sub, std::move(sub->queue.front()), sub->nextSeq});
            sub->queue.pop_front();
            // SEQ runs 0, 1, ... and wraps to 1.
            sub->nextSeq = sub->nextSeq == UINT32_MAX ? 1 : sub->nextSeq + 1;
        }
    }
    for (Next& n : next) Send(n.sub, std::move(n.body), n.seq);
}

// soup_message_new returns nullptr for a callback it cannot parse. The subscription is then marked
// dropped, and the next Pump or expiry sweep removes it.
void DmrGena::Send(const std::shared_ptr<Subscription>& sub, std::string body, uint32_t seq) {
    SoupMessage* message = soup_message_new("NOTIFY", sub->callback.c_str());
    if (message == nullptr) {
        std::lock_guard<std::mutex> guard(m_lock);
        sub->inFlight = false;
        sub->dropped = true;
        return;
    }
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    soup_message_headers_replace(headers, "NT", "upnp:event");
    soup_message_headers_replace(headers, "NTS", "upnp:propchange");
    soup_message_headers_replace(headers, "SID", sub->sid.c_str());
    soup_message_headers_replace(headers, "SEQ", std::to_string(seq).c_str());
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "text/xml; charset=\"utf-8\"", bytes);
    g_bytes_unref(bytes);
    // The Sending holds a shared_ptr until OnSent frees it, keeping the subscription alive while
    // the request is pending.
    auto* sending = new Sending{this, sub};
    soup_session_send_async(sub->session, message, G_PRIORITY_DEFAULT, sub->cancel, &DmrGena::OnSent, sending);
    g_object_unref(message);
}

// A time-out or refused connection does not drop the subscriber. That body is lost and inFlight is
// cleared, so the next queued body goes out.
void DmrGena::OnSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (stream != nullptr) {
        // The answer's body is of no interest; closing drops the connection
        // rather than reading whatever the callback sends.
        g_input_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    // Only a cancellation counts here; other errors fall through to the normal path.
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    // Dropped, or the renderer is stopping: `gena` may be gone. Both are
    // set on this thread before the owner goes.
    if (cancelled || sending->sub->dropped.load()) return;
    DmrGena* gena = sending->gena;
    {
        std::lock_guard<std::mutex> guard(gena->m_lock);
        sending->sub->inFlight = false;
    }
    gena->SchedulePump();
}

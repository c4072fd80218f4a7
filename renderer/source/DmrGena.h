#pragma once
// GENA eventing of the renderer: subscriptions (SUBSCRIBE, renewal,
// UNSUBSCRIBE) and NOTIFY delivery. It lives on the renderer's thread; only
// Publish is called from other threads.
//
// Bounds: at most kPerHostPerService subscriptions of one host to one service
// and kTotal in all (the oldest goes), a granted TIMEOUT of at most
// kMaxTimeoutS, at most kQueueMax undelivered events per subscriber (a
// subscriber that falls further behind is dropped). Every subscriber has its
// own HTTP session with one connection and an I/O time-out, so a dead
// callback delays only its own events.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

class DmrGena {
public:
    static constexpr size_t kPerHostPerService = 4;
    static constexpr size_t kTotal = 128;
    static constexpr int kMaxTimeoutS = 1800;
    static constexpr size_t kQueueMax = 32;
    static constexpr unsigned kNotifyTimeoutS = 5;

    using Clock = int64_t (*)();  // milliseconds of a monotonic clock

    // `ownAddress` and `netmask` (network order) describe the renderer's
    // network: a callback must be the subscriber itself or lie in that
    // network (or on loopback, for a subscriber on this machine).
    DmrGena(GMainContext* context, uint32_t ownAddress, uint32_t netmask, Clock clock);
    ~DmrGena();
    DmrGena(const DmrGena&) = delete;
    DmrGena& operator=(const DmrGena&) = delete;

    // Answers a SUBSCRIBE or UNSUBSCRIBE for `service` from `peer` (IPv4,
    // network order); `peerLocal` is a program on this machine. The caller
    // has already refused strangers. Renderer thread.
    void Handle(SoupServerMessage* message, int service, uint32_t peer, bool peerLocal);

    // Queues an event body for every subscriber of `service`. Any thread;
    // the caller holds DmrStateLock.
    void Publish(int service, const std::string& body);

    // Subscriptions now held (for the limits' tests and figures).
    size_t Count() const;

private:
    struct Subscription;
    struct Sending;

    void Subscribe(SoupServerMessage* message, int service, uint32_t peer, bool peerLocal);
    void Renew(SoupServerMessage* message, int service, uint32_t peer, std::string_view sid);
    void Unsubscribe(SoupServerMessage* message, int service, uint32_t peer);
    bool CallbackAllowed(const std::string& url, uint32_t peer, bool peerLocal, std::string* chosen) const;
    void DropLocked(size_t index);
    void ExpireLocked(int64_t now);
    void SchedulePump();
    void Pump();
    void Send(const std::shared_ptr<Subscription>& sub, std::string body, uint32_t seq);
    static gboolean PumpThunk(gpointer self);
    static gboolean ExpireThunk(gpointer self);
    static void OnSent(GObject* source, GAsyncResult* result, gpointer data);

    GMainContext* m_context;  // the renderer's, outlives this object
    const uint32_t m_ownAddress;
    const uint32_t m_netmask;
    const Clock m_clock;

    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Subscription>> m_subs;  // guarded by m_lock, oldest first
    GSource* m_pumpSource = nullptr;                     // guarded by m_lock
    GSource* m_expireSource = nullptr;                   // renderer thread only
};

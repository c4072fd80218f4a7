/*
 * Runs the TCP mirror's network side. StartListener binds a port and starts the accept thread,
 * which admits one connection at a time and gives it a receive thread. The receive thread fills
 * the shared ring and, on its sixth chunk, starts the viewer thread, which decodes from the same
 * ring. Three atomic flags tell the accept thread when a connection is over and its threads can be
 * joined. m_clientLock keeps the socket's shutdown apart from its close. Teardown, a window close
 * and the viewer's end each abort the ring and shut the socket down, which wakes both threads.
 * Each shown picture's delay goes into a millisecond histogram read by ArrivalToScreen.
 */
#include "TcpMirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "KvLog.h"
#include "TcpMirrorInternal.h"

namespace {

// Poll timeout of the accept loop. It bounds how long it takes to notice the stop flag, and how
// soon a finished connection gets joined.
constexpr int kAcceptWaitMs = 100;
// Used as SO_RCVTIMEO. A timed-out recv fails with EAGAIN and the receive loop retries, so the
// timeout only lets it check the stop flag.
constexpr int kReceiveTimeoutMs = 10000;

std::string IpText(uint32_t ip) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

}  // namespace

// ---- Listener ------------------------------------------------------------------

int CTcpMirror::Impl::StartListener(uint16_t firstPort, std::atomic<uint16_t>& portOut) {
    if (!m_ring.IsAllocated()) {
        KVLOG_INFO("TCPMirrorRecvThread create mirror recv buffer fail!");
        return -1;
    }
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListen < 0) {
        KVLOG_INFO("Mirror sock failed");
        return -1;
    }
    const int one = 1;
    // A port left in TIME_WAIT by the last run may be taken again.
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    uint16_t port = firstPort;
    bool bound = false;
    // tryLeft counts down from 10 to 0 and is the value logged, while the port rises by one per
    // failed bind: firstPort 5000 ends at 5010 at most.
    for (int tryLeft = kPortTries - 1; tryLeft >= 0; --tryLeft) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        at.sin_port = htons(port);
        bound = bind(m_nListen, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
        KVLOG_INFO("itry=%d, iTcpMirrorPort=%d", tryLeft, port);
        if (bound) break;
        port = static_cast<uint16_t>(port + 1);
    }
    if (!bound) {
        KVLOG_INFO("Mirror bind failed");
        close(m_nListen);
        m_nListen = -1;
        return -1;
    }
    if (listen(m_nListen, 100) != 0) {
        KVLOG_INFO("Mirror listen failed");
        close(m_nListen);
        m_nListen = -1;
        return -1;
    }
    // Stored with release so Port() sees the bound port. m_bStop is cleared before the accept
    // thread starts reading it.
    portOut.store(port, std::memory_order_release);
    m_bStop.store(false);
    // The thread holds its own shared_ptr, so the Impl outlives the thread.
    m_acceptThread = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
    return 0;
}

void CTcpMirror::Impl::AcceptLoop() {
    pthread_setname_np(pthread_self(), "TCPMirrorThread");
    KVLOG_INFO("TCPMirrorThread begin.");
    while (!m_bStop.load(std::memory_order_acquire)) {
        // A connection that has ended is joined within one poll period, so its socket closes even
        // if nobody else connects.
        if (!ConnectionActive()) JoinConnection();
        pollfd p{m_nListen, POLLIN, 0};
        const int ready = poll(&p, 1, kAcceptWaitMs);
        if (ready <= 0 || m_bStop.load(std::memory_order_acquire)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const int sock = accept4(m_nListen, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (sock < 0) continue;
        const uint32_t peer = from.sin_addr.s_addr;
        // Admission is checked before the busy check, so an unpaired peer counts as
        // refusedUnpaired even while another connection is active.
        if (m_admit && !m_admit(m_pAdmitUser, peer)) {
            m_stats.refusedUnpaired.fetch_add(1);
            KVLOG_WARN("Refused TCP mirror connection from unpaired %s", IpText(peer).c_str());
            close(sock);
            continue;
        }
        if (ConnectionActive()) {
            m_stats.refusedBusy.fetch_add(1);
            KVLOG_WARN("Refused TCP mirror connection from %s: a mirror connection is active", IpText(peer).c_str());
            close(sock);
            continue;
        }
        // The last connection is no longer active, but its threads may not have been joined yet.
        // This joins them and closes the old socket before the new one is stored.
        JoinConnection();
        m_stats.accepted.fetch_add(1);
        KVLOG_INFO("TCP mirror connection from %s", IpText(peer).c_str());
        StartConnection(sock, peer);
    }
    // On stop, waits for the current connection's threads. Teardown has already aborted the ring
    // and shut the socket down, so they end.
    JoinConnection();
    KVLOG_INFO("TCPMirrorThread exit.");
}

// ---- One connection ----------------------------------------------------------------

bool CTcpMirror::Impl::ConnectionActive() const {
    // Before the sixth chunk no viewer has started, so only the receive thread keeps the
    // connection active; after that, both threads must be done.
    const bool viewerRunning = m_bViewerStarted.load(std::memory_order_acquire) &&
                               !m_bViewerDone.load(std::memory_order_acquire);
    return !m_bRecvDone.load(std::memory_order_acquire) || viewerRunning;
}

void CTcpMirror::Impl::JoinConnection() {
    if (m_recvThread.joinable()) m_recvThread.join();
    if (m_viewerThread.joinable()) m_viewerThread.join();
    CloseClient();
}

void CTcpMirror::Impl::StartConnection(int sock, uint32_t) {
    // Runs only after JoinConnection, so no thread of the last connection still uses the ring.
    m_ring.Reset();
    {
        // Teardown sets the stop flag before it shuts the client down under
        // this lock: either it sees this socket, or this sees the flag.
        std::lock_guard<std::mutex> guard(m_clientLock);
        if (m_bStop.load(std::memory_order_acquire)) {
            close(sock);
            return;
        }
        m_nClient = sock;
    }
    // The flags are set before the thread starts. m_bRecvDone false makes the connection active at
    // once, and m_bViewerDone true keeps a viewer that never starts from holding the connection
    // open.
    m_bViewerStarted.store(false);
    m_bViewerDone.store(true);
    m_bRecvDone.store(false);
    m_recvThread = std::thread([this, sock] { ReceiveLoop(sock); });
}

void CTcpMirror::Impl::CloseClient() {
    std::lock_guard<std::mutex> guard(m_clientLock);
    if (m_nClient >= 0) {
        KVLOG_INFO("...close mirror socket...");
        close(m_nClient);
        m_nClient = -1;
    }
}

void CTcpMirror::Impl::ReceiveLoop(int sock) {
    pthread_setname_np(pthread_self(), "TCPMirrorRecv");
    timeval timeout{kReceiveTimeoutMs / 1000, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    KVLOG_INFO("TCPMirrorRecvThread begin.");
    uint64_t chunks = 0;
    while (!m_bStop.load(std::memory_order_acquire)) {
        // Waits while the viewer has not read enough: the socket is not read
        // meanwhile, so the sender is paced by TCP instead of losing bytes.
        const std::span<uint8_t> space = m_ring.WaitForSpace(kMaxChunk);
        if (space.empty()) break;  // aborted
        const ssize_t n = recv(sock, space.data(), space.size(), 0);
        if (n > 0) {
            m_ring.Commit(static_cast<size_t>(n), m_clock.NowMs());
            m_stats.chunks.fetch_add(1, std::memory_order_relaxed);
            m_stats.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            // Counts receives that brought bytes, not bytes. A connection that closes before its
            // sixth receive never gets a viewer, and its bytes are dropped by the next Reset.
            if (++chunks == kViewerStartChunk) {
                m_bViewerDone.store(false);
                // m_bViewerDone is cleared before m_bViewerStarted is set, so ConnectionActive
                // cannot see a running viewer as both started and done.
                m_bViewerStarted.store(true);
                m_stats.viewers.fetch_add(1);
                m_viewerThread = std::thread([this] { ViewerLoop(); });
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        break;  // the sender closed, or the connection failed or was shut down
    }
    // Lets the viewer read what is left and then see the end, so the last pictures are still
    // decoded.
    m_ring.Finish();
    KVLOG_INFO("TCPMirrorRecvThread exit.");
    // Stored last, after Finish, so the accept loop only joins a thread that has nothing left to
    // do.
    m_bRecvDone.store(true, std::memory_order_release);
}

void CTcpMirror::Impl::ViewerLoop() {
    pthread_setname_np(pthread_self(), "TCPMirrorView");
    const int result = RunTcpMirrorViewer(*this, m_ring);
    KVLOG_INFO("...videoPlay end...: %d", result);
    // The viewer is gone: the connection has nothing more to show.
    m_ring.Abort();
    {
        // Shut down, not closed: the descriptor stays for CloseClient to close, and a blocked recv
        // returns at once.
        std::lock_guard<std::mutex> guard(m_clientLock);
        if (m_nClient >= 0) shutdown(m_nClient, SHUT_RDWR);
    }
    // The window is closed on the UI thread. The weak pointer makes the task do nothing if the
    // Impl is already gone.
    if (m_pLoop) {
        m_pLoop->Post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->CloseWindow();
        });
    }
    m_bViewerDone.store(true, std::memory_order_release);
}

void CTcpMirror::Impl::OnWindowClosedByUser() {
    // Ends the connection: the receive thread and the viewer wake at once.
    m_ring.Abort();
    std::lock_guard<std::mutex> guard(m_clientLock);
    if (m_nClient >= 0) shutdown(m_nClient, SHUT_RDWR);
}

void CTcpMirror::Impl::Teardown() {
    // A second call returns at once.
    if (m_bTornDown) return;
    m_bTornDown = true;
    // The stop flag comes first, then the abort and the shutdown. The receive loop and
    // StartConnection check the flag, and the abort wakes any thread blocked in the ring.
    m_bStop.store(true, std::memory_order_release);
    m_ring.Abort();
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        if (m_nClient >= 0) shutdown(m_nClient, SHUT_RDWR);
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    JoinConnection();
    if (m_nListen >= 0) close(m_nListen);
    m_nListen = -1;
}

// ---- Delays ----------------------------------------------------------------------

void CTcpMirror::Impl::RecordShown(uint32_t arrivalMs) {
    // Unsigned subtraction keeps the delay right across a wrap of the millisecond clock. Delays of
    // 2000 ms or more share the last bin, while the maximum keeps the exact value.
    const uint32_t delay = m_clock.NowMs() - arrivalMs;
    ++m_aunDelay[std::min<uint32_t>(delay, kDelayBins - 1)];
    m_unDelayMaxMs = std::max(m_unDelayMaxMs, delay);
    m_stats.shown.fetch_add(1, std::memory_order_relaxed);
}

CTcpMirror::Delay CTcpMirror::Impl::ArrivalToScreen() const {
    Delay d;
    for (uint32_t n : m_aunDelay) d.count += n;
    if (d.count == 0) return d;
    auto quantile = [&](double q) {
        // The rank is the ceiling of q times count, at least 1. With 7 delays the median is the
        // 4th and p99 is the 7th. The result is a bin index, that is, whole milliseconds.
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(d.count) + 0.999999));
        uint64_t seen = 0;
        for (int b = 0; b < kDelayBins; ++b) {
            seen += m_aunDelay[b];
            if (seen >= rank) return static_cast<double>(b);
        }
        return static_cast<double>(m_unDelayMaxMs);
    };
    d.medianMs = quantile(0.5);
    d.p99Ms = quantile(0.99);
    d.maxMs = m_unDelayMaxMs;
    return d;
}

// ---- Public face ------------------------------------------------------------------

CTcpMirror::CTcpMirror(kv::Clock* clock)
    : m_pImpl(std::make_shared<Impl>(clock ? *clock : kv::CurrentClock())) {}

// Teardown joins every thread before the Impl's owner here lets go of it.
CTcpMirror::~CTcpMirror() { Teardown(); }

void CTcpMirror::SetUiLoop(CUiLoop* loop) { m_pImpl->m_pLoop = loop; }

void CTcpMirror::SetAdmission(KvTcpMirrorAdmitFn admit, void* user) {
    m_pImpl->m_admit = admit;
    m_pImpl->m_pAdmitUser = user;
}

int CTcpMirror::StartListener(uint16_t firstPort) { return m_pImpl->StartListener(firstPort, m_usPort); }

void CTcpMirror::Teardown() { m_pImpl->Teardown(); }

void CTcpMirror::DestroyWindow() { m_pImpl->CloseWindow(); }

const CTcpMirror::Stats& CTcpMirror::GetStats() const { return m_pImpl->m_stats; }

CTcpMirror::Delay CTcpMirror::ArrivalToScreen() const { return m_pImpl->ArrivalToScreen(); }

/*
 * Implements the packet ring, the decoded-frame ring and the playback clock. Packets enter through
 * Put, PutEmpty or a flush entry at slot (head + count) mod capacity under the queue's mutex, and
 * leave from the head through Get. Byte and duration totals sit in atomics so other threads can
 * read them without the lock. The frame ring has one writer (PeekWritable, then Push) and one
 * reader (PeekReadable or Peek, then Next), and both give up once the linked packet queue is
 * aborted. A clock reads NaN whenever the serial it follows has moved past its own.
 */
#include "PlayerQueues.h"

#include <algorithm>

namespace kvplayer {

// Bytes counted per entry beyond its data, so that many small packets also
// fill the buffer.
constexpr int kEntryOverhead = 64;

CPacketQueue::~CPacketQueue() {
    for (Entry& e : m_entries) av_packet_free(&e.packet);
}

// Allocates only slots that have no packet yet, so a second call keeps the existing ones. On the
// first failed allocation it returns false, and the packets already made are left for the
// destructor.
bool CPacketQueue::Init() {
    for (Entry& e : m_entries) {
        if (!e.packet) e.packet = av_packet_alloc();
        if (!e.packet) return false;
    }
    return true;
}

// Caller holds m_lock. A flush raises the serial before the entry is stamped, so the flush entry
// carries the new serial that later packets share. An entry with no data still adds kEntryOverhead
// to the byte total.
bool CPacketQueue::PushLocked(AVPacket* packet, bool flush) {
    const int count = m_nCount.load(std::memory_order_relaxed);
    if (m_bAbort.load(std::memory_order_relaxed) || count >= kCapacity) return false;
    if (flush) m_nSerial.fetch_add(1, std::memory_order_acq_rel);
    // The tail wraps round the ring: head 2046 with 3 queued writes slot (2046 + 3) % 2048 = 1.
    Entry& e = m_entries[(m_nHead + count) % kCapacity];
    e.serial = m_nSerial.load(std::memory_order_relaxed);
    e.flush = flush;
    av_packet_unref(e.packet);
    if (packet) av_packet_move_ref(e.packet, packet);
    m_nCount.store(count + 1, std::memory_order_release);
    m_llBytes.fetch_add(e.packet->size + kEntryOverhead, std::memory_order_acq_rel);
    m_llDuration.fetch_add(e.packet->duration, std::memory_order_acq_rel);
    m_cond.notify_one();
    return true;
}

bool CPacketQueue::Put(AVPacket* packet) {
    bool queued;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        queued = PushLocked(packet, /*flush=*/false);
    }
    // A refused packet is unreferenced after the lock is released, so the caller's packet ends up
    // blank either way.
    if (!queued) av_packet_unref(packet);
    return queued;
}

// Queued under the current serial without raising it, with only the stream index set, so it adds
// the overhead to the bytes and nothing to the duration.
bool CPacketQueue::PutEmpty(int streamIndex) {
    std::lock_guard<std::mutex> lock(m_lock);
    const int count = m_nCount.load(std::memory_order_relaxed);
    if (m_bAbort.load(std::memory_order_relaxed) || count >= kCapacity) return false;
    Entry& e = m_entries[(m_nHead + count) % kCapacity];
    av_packet_unref(e.packet);
    e.packet->stream_index = streamIndex;
    e.serial = m_nSerial.load(std::memory_order_relaxed);
    e.flush = false;
    m_nCount.store(count + 1, std::memory_order_release);
    m_llBytes.fetch_add(kEntryOverhead, std::memory_order_acq_rel);
    m_cond.notify_one();
    return true;
}

void CPacketQueue::ClearLocked() {
    const int count = m_nCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) av_packet_unref(m_entries[(m_nHead + i) % kCapacity].packet);
    m_nHead = 0;
    m_nCount.store(0, std::memory_order_release);
    m_llBytes.store(0, std::memory_order_release);
    m_llDuration.store(0, std::memory_order_release);
}

void CPacketQueue::PutFlush() {
    std::lock_guard<std::mutex> lock(m_lock);
    ClearLocked();
    // When the queue is aborted this push is refused, so the queue is emptied but the serial
    // stays.
    PushLocked(nullptr, /*flush=*/true);
}

void CPacketQueue::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    ClearLocked();
}

int CPacketQueue::Get(AVPacket* out, bool block, int* serial, bool* flush) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_bAbort.load(std::memory_order_relaxed)) return -1;
        const int count = m_nCount.load(std::memory_order_relaxed);
        if (count > 0) {
            Entry& e = m_entries[m_nHead];
            m_nHead = (m_nHead + 1) % kCapacity;
            m_nCount.store(count - 1, std::memory_order_release);
            m_llBytes.fetch_sub(e.packet->size + kEntryOverhead, std::memory_order_acq_rel);
            m_llDuration.fetch_sub(e.packet->duration, std::memory_order_acq_rel);
            av_packet_unref(out);
            av_packet_move_ref(out, e.packet);
            if (serial) *serial = e.serial;
            if (flush) *flush = e.flush;
            return 1;
        }
        if (!block) return 0;
        m_cond.wait(lock);
    }
}

void CPacketQueue::Abort() {
    // Because the flag is set under the lock, a Get between its abort check and its wait still
    // receives the notification.
    std::lock_guard<std::mutex> lock(m_lock);
    m_bAbort.store(true, std::memory_order_release);
    m_cond.notify_all();
}

void CPacketQueue::Start() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bAbort.store(false, std::memory_order_release);
    PushLocked(nullptr, /*flush=*/true);
}

CFrameQueue::~CFrameQueue() {
    for (QueuedFrame& f : m_frames) {
        av_frame_free(&f.frame);
        avsubtitle_free(&f.sub);
    }
}

// Capacity is clamped to 1..16, so 0 gives 1 and 40 gives 16. Only that many slots get frames,
// while the destructor frees all 16.
bool CFrameQueue::Init(CPacketQueue* packets, int capacity, bool keepLast) {
    m_pPackets = packets;
    m_nCapacity = std::clamp(capacity, 1, kMaxCapacity);
    m_bKeepLast = keepLast;
    for (int i = 0; i < m_nCapacity; ++i) {
        if (!m_frames[i].frame) m_frames[i].frame = av_frame_alloc();
        if (!m_frames[i].frame) return false;
    }
    return true;
}

QueuedFrame* CFrameQueue::PeekWritable() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait(lock, [this] { return m_nSize < m_nCapacity || m_pPackets->Aborted(); });
    if (m_pPackets->Aborted()) return nullptr;
    return &m_frames[m_nWrite];
}

void CFrameQueue::Push() {
    m_nWrite = (m_nWrite + 1) % m_nCapacity;
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_nSize;
    m_cond.notify_one();
}

QueuedFrame* CFrameQueue::PeekReadable() {
    std::unique_lock<std::mutex> lock(m_lock);
    // m_nSize still counts the frame kept as shown, so size 3 with shown 1 leaves 2 readable,
    // starting at m_nRead + 1.
    m_cond.wait(lock, [this] { return m_nSize - m_nShown > 0 || m_pPackets->Aborted(); });
    if (m_pPackets->Aborted()) return nullptr;
    return &m_frames[(m_nRead + m_nShown) % m_nCapacity];
}

QueuedFrame* CFrameQueue::Peek() { return &m_frames[(m_nRead + m_nShown) % m_nCapacity]; }
QueuedFrame* CFrameQueue::PeekNext() { return &m_frames[(m_nRead + m_nShown + 1) % m_nCapacity]; }
QueuedFrame* CFrameQueue::PeekLast() { return &m_frames[m_nRead]; }

void CFrameQueue::Next() {
    // With keep-last the first call only marks the frame at m_nRead as shown. Later calls free
    // that slot and advance, and since m_nShown stays 1 the next frame becomes the kept one. Size
    // 2 with shown 0: one Next leaves 1 remaining, a second leaves 0, and PeekLast is still the
    // frame last shown.
    if (m_bKeepLast && !m_nShown.load()) {
        m_nShown.store(1);
        return;
    }
    av_frame_unref(m_frames[m_nRead].frame);
    avsubtitle_free(&m_frames[m_nRead].sub);
    m_nRead = (m_nRead + 1) % m_nCapacity;
    std::lock_guard<std::mutex> lock(m_lock);
    --m_nSize;
    m_cond.notify_one();
}

int CFrameQueue::Remaining() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nSize - m_nShown;
}

bool CFrameQueue::ShownOnce() { return m_nShown.load() != 0; }

void CFrameQueue::Signal() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_cond.notify_all();
}

void CPlaybackClock::Init(const std::atomic<int>* followed, double now) {
    speed = 1.0;
    paused = false;
    queueSerial = followed;
    SetAt(NAN, -1, now);
}

double CPlaybackClock::Get(double now) const {
    const int want = queueSerial ? queueSerial->load(std::memory_order_acquire) : serial;
    if (want != serial) return NAN;
    if (paused) return pts;
    // Equals pts + (now - lastUpdated) * speed: a clock set to 10 at time 100 at speed 1.5 reads
    // 13 at time 102.
    return ptsDrift + now - (now - lastUpdated) * (1.0 - speed);
}

void CPlaybackClock::SetAt(double value, int newSerial, double now) {
    pts = value;
    lastUpdated = now;
    ptsDrift = value - now;
    serial = newSerial;
}

void CPlaybackClock::SetSpeed(double newSpeed, double now) {
    // Rebases at the current value so time already elapsed counts at the old speed. A NaN reading
    // stays NaN.
    SetAt(Get(now), serial, now);
    speed = newSpeed;
}

void CPlaybackClock::SyncTo(const CPlaybackClock& slave, double now) {
    const double mine = Get(now);
    const double theirs = slave.Get(now);
    // Adopts the other clock's value and serial only when it has a value and this clock has none
    // or is more than 10 seconds away.
    if (!std::isnan(theirs) && (std::isnan(mine) || std::fabs(mine - theirs) > 10.0)) SetAt(theirs, slave.serial, now);
}

}  // namespace kvplayer

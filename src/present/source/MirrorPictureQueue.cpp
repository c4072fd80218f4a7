/*
 * Carries I420 pictures from the thread that decodes them to the UI thread through a dual queue of
 * fixed-size packs. DisplayRemoteVideo takes a free pack, fills its header and a copy of the
 * picture, stamps it with a session and stream from m_streams, queues it as full and fires the
 * wake set by SetPictureReadyWake. TakeNewest drains the full packs, lets m_gate pick the newest
 * one worth showing and returns every other pack to the free list. The pack it returns stays out
 * of the queue until the caller hands it to GiveBack.
 */
#include "MirrorPictureQueue.h"

#include <chrono>
#include <cstring>

#include "KvLog.h"
#include "UiLoop.h"

// Steady-clock microseconds cut to 32 bits, so the value wraps about every 71.6 minutes; only the
// unsigned difference of two readings means anything, and that difference stays right across a
// wrap.
uint32_t KvPresentNowUs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Luma plane plus two chroma planes of floor(w/2) x floor(h/2): 1280x720 gives 921600 + 2 * 230400
// = 1382400, and 5x3 gives 15 + 2 * 2 = 19. A zero result marks a size DisplayRemoteVideo refuses.
size_t KvI420Bytes(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    return w * h + 2 * ((w / 2) * (h / 2));
}

CMirrorPictureQueue::CMirrorPictureQueue() {
    // If creation fails the pointer stays null and every later DisplayRemoteVideo returns -1.
    m_ptVideoOutputQue = CreateDualQueue(KV_PRESENT_PICTURE_PACKS, static_cast<int>(KV_PRESENT_PACK_BYTES));
    if (!m_ptVideoOutputQue) KVLOG_INFO("CreateDualQueue for AudioPcmPack failed");
}

CMirrorPictureQueue::~CMirrorPictureQueue() {
    if (m_ptVideoOutputQue) DestroyDualQueue(m_ptVideoOutputQue);
}

int CMirrorPictureQueue::DisplayRemoteVideo(const uint8_t* picture, int width, int height,
                                            uint64_t timestampMs) {
    if (!m_ptVideoOutputQue) {
        KVLOG_INFO("DisplayRemoteVideo failed! m_ptVideoOutputQue is null");
        return -1;
    }
    // Checked before a pack is taken, so a refused picture costs no pack.
    const size_t bytes = KvI420Bytes(width, height);
    if (!picture || bytes == 0 || bytes > KV_PRESENT_PICTURE_BYTES) {
        KVLOG_INFO("Picture %dx%d does not fit a pack of %zu bytes when call DisplayRemoteVideo!", width,
                   height, KV_PRESENT_PICTURE_BYTES);
        return -1;
    }
    // Null here means every pack is queued or held by the UI side; the picture is dropped.
    unsigned char* raw = GetFreePack(m_ptVideoOutputQue);
    if (!raw) {
        KVLOG_INFO("Empty pack is exhaust when call DisplayRemoteVideo!");
        return -1;
    }
    auto* pack = reinterpret_cast<VideoPicturePack*>(raw);
    pack->unDataLen = static_cast<uint32_t>(bytes);
    pack->ullTimestamp = timestampMs;
    pack->ullTimestamp2 = timestampMs;
    pack->unWidth = static_cast<uint32_t>(width);
    pack->unHeight = static_cast<uint32_t>(height);
    // Until Stamp adopts the session current now, a picture keeps the previous session's stamp,
    // and TakeNewest then discards it as OldSession.
    const KvPictureStamp stamp = m_streams.Stamp(timestampMs, Session());
    pack->unSession = stamp.session;
    pack->unStream = stamp.stream;
    std::memcpy(pack->Picture(), picture, bytes);
    // Stamped just before queuing, so the delay measured on the UI side covers the wait in the
    // queue, the upload and the draw.
    pack->unQueuedUs = KvPresentNowUs();
    PutFullPack(raw, m_ptVideoOutputQue);

    // Acquire pairs with the release store of the loop in SetPictureReadyWake, so the wake id read
    // after it is the one stored with that loop.
    if (CUiLoop* loop = m_pWakeLoop.load(std::memory_order_acquire))
        loop->Wake(m_nWakeId.load(std::memory_order_relaxed));
    return 0;
}

VideoPicturePack* CMirrorPictureQueue::TakeNewest() {
    VideoPicturePack* newest = nullptr;
    const uint32_t session = Session();
    // Bounded by the pack count, so the drain ends even while the producer keeps queuing.
    for (int i = 0; i < KV_PRESENT_PICTURE_PACKS; ++i) {
        VideoPicturePack* pack = TakePicture();
        if (!pack) break;
        // Judge compares each pack with the last picture shown, not with the current candidate, so
        // within one drain the last showable pack in queue order wins.
        switch (m_gate.Judge(session, KvPictureStamp{pack->unSession, pack->unStream}, pack->ullTimestamp)) {
            case KvPictureVerdict::Show:
                if (newest) GiveBack(newest);
                newest = pack;
                continue;
            case KvPictureVerdict::OldSession:
                m_discards.oldSession.fetch_add(1, std::memory_order_relaxed);
                break;
            case KvPictureVerdict::Older:
                m_discards.older.fetch_add(1, std::memory_order_relaxed);
                break;
        }
        GiveBack(pack);
    }
    // Only the picture handed out moves the gate; discarded packs leave it as it was.
    if (newest) m_gate.Shown(KvPictureStamp{newest->unSession, newest->unStream}, newest->ullTimestamp);
    return newest;
}

VideoPicturePack* CMirrorPictureQueue::TakePicture() {
    return reinterpret_cast<VideoPicturePack*>(GetFullPack(m_ptVideoOutputQue));
}

void CMirrorPictureQueue::GiveBack(VideoPicturePack* pack) {
    if (pack) PutFreePack(reinterpret_cast<unsigned char*>(pack), m_ptVideoOutputQue);
}

void CMirrorPictureQueue::SetPictureReadyWake(CUiLoop* loop, int wakeId) {
    // The id goes first and the loop last with release, so a producer that sees the loop also sees
    // its id.
    m_nWakeId.store(wakeId, std::memory_order_relaxed);
    m_pWakeLoop.store(loop, std::memory_order_release);
}

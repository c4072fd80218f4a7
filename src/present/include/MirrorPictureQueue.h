#pragma once
// The picture queue between the media process and the mirror window.
//
// The transport's video output thread hands every decoded picture to
// DisplayRemoteVideo, which copies it once into a free pack of the dual queue
// `m_ptVideoOutputQue` and puts the pack on the full queue; it never waits for
// drawing. The UI thread takes full packs in order, draws and gives them back.
// A picture that finds no free pack is dropped at the producer.
//
// Pack size: a pack holds the largest picture the media process hands out
// (I420 of up to KV_PRESENT_PICTURE_PIXELS pixels, the size of the media
// process's picture buffer), so tall phone pictures such as 1080 x 2340 and
// 1440 x 3200 travel whole. A picture that does not fit is dropped with a log
// line, never cut.
//
// Memory: 24 packs of about 7 MB are one block of address space (about
// 177 MB) that the system commits page by page as pictures are written. The
// free queue hands out the pack given back last, so while the window keeps up
// only the one or two packs in flight are ever touched; only a burst that
// fills the queue commits more, and never more than the block.
//
// Sessions (PictureSession.h): the producer stamps each pack with the
// session and stream its picture belongs to; BeginSession marks the start or
// the end of a mirror session. TakeNewest hands out only pictures of the
// current session, never one older than the picture it handed out before in
// the same stream; the others go back to the free queue at once and are
// counted.
//
// Threads: DisplayRemoteVideo and StartStream on one producer thread at a
// time (the video output thread); TakePicture, TakeNewest and GiveBack on the
// consumer (the UI thread). BeginSession, Session and GetDiscards from any
// thread. The queues carry their own locks. SetPictureReadyWake is called
// while no producer runs (at start-up, before the media process exists, and
// after it is closed).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KvDualQueue.h"
#include "PictureSession.h"

class CUiLoop;

// The most pixels a picture may have: 1920 x 1280 x 2, as many as the media
// process's picture buffer holds in I420 (7,372,800 bytes).
constexpr size_t KV_PRESENT_PICTURE_PIXELS = 4915200;
constexpr size_t KV_PRESENT_PICTURE_BYTES = KV_PRESENT_PICTURE_PIXELS * 3 / 2;
constexpr int KV_PRESENT_PICTURE_PACKS = 24;

// Header of a picture pack; the picture follows it at once.
struct VideoPicturePack {
    uint32_t unDataLen;       // bytes of picture data
    uint32_t unQueuedUs;      // monotonic microseconds (low 32 bits) when queued, for the presentation delay
    uint64_t ullTimestamp;    // the frame's timestamp in milliseconds
    uint64_t ullTimestamp2;   // the same value
    uint32_t unWidth;         // picture width in pixels
    uint32_t unHeight;        // picture height in pixels
    uint32_t unSession;       // the mirror session of the picture's stream
    uint32_t unStream;        // the producer's stream the picture is part of

    // Planar I420 without row padding: Y (width x height), then U and V
    // (width/2 x height/2 each).
    uint8_t* Picture() { return reinterpret_cast<uint8_t*>(this) + sizeof(VideoPicturePack); }
    const uint8_t* Picture() const {
        return reinterpret_cast<const uint8_t*>(this) + sizeof(VideoPicturePack);
    }
};
static_assert(sizeof(VideoPicturePack) == 40, "the picture starts 40 bytes into a pack");

constexpr size_t KV_PRESENT_PACK_BYTES = sizeof(VideoPicturePack) + KV_PRESENT_PICTURE_BYTES;

// Bytes of an I420 picture as the decoder lays it out: width*height of Y and
// (width/2)*(height/2) of each chroma plane. For the even sizes that H.264
// streams carry this is width*height*3/2. 0 for a size with no area.
size_t KvI420Bytes(int width, int height);

// The monotonic clock in microseconds, low 32 bits (differences of up to an
// hour are exact in unsigned arithmetic).
uint32_t KvPresentNowUs();

class CMirrorPictureQueue {
public:
    // Creates the queue; on failure logs "CreateDualQueue for AudioPcmPack
    // failed" and stays without one (every picture is then refused).
    CMirrorPictureQueue();
    virtual ~CMirrorPictureQueue();
    CMirrorPictureQueue(const CMirrorPictureQueue&) = delete;
    CMirrorPictureQueue& operator=(const CMirrorPictureQueue&) = delete;

    bool IsCreated() const { return m_ptVideoOutputQue != nullptr; }

    // Producer: copies one I420 picture into a free pack, stamps it with its
    // session and stream and queues it, then wakes the UI thread. 0 queued;
    // -1 dropped (no queue, no free pack, or a picture with no area or too
    // large for a pack), with a log line.
    int DisplayRemoteVideo(const uint8_t* picture, int width, int height, uint64_t timestampMs);
    // Producer: the next picture starts a new stream, of the session current
    // then (a producer that knows where its streams start, such as a new
    // connection).
    void StartStream() { m_streams.StartStream(); }

    // Any thread: a mirror session starts or ends here. Pictures of streams
    // that started before are not handed out any more. Returns the new
    // session number.
    uint32_t BeginSession() { return m_unSession.fetch_add(1, std::memory_order_acq_rel) + 1; }
    uint32_t Session() const { return m_unSession.load(std::memory_order_acquire); }

    // Pictures taken by TakeNewest and given back unshown (any thread).
    struct Discards {
        std::atomic<uint64_t> oldSession{0};  // of a session that had ended
        std::atomic<uint64_t> older{0};       // older than one handed out before
    };
    const Discards& GetDiscards() const { return m_discards; }

    // Consumer: the oldest queued picture, or none.
    VideoPicturePack* TakePicture();
    // Consumer: takes every picture queued so far (at most
    // KV_PRESENT_PICTURE_PACKS), gives back all but the newest of the
    // current session at once and returns it; none when nothing of the
    // current session is queued. A picture that a newer one overtook is
    // skipped rather than drawn late; one of an ended session, or older than
    // the last one handed out of its stream, is given back and counted.
    VideoPicturePack* TakeNewest();
    // Consumer: gives a pack taken with TakePicture back to the free queue.
    void GiveBack(VideoPicturePack* pack);

    // Who is woken after a picture is queued: wake slot `wakeId` of `loop`
    // (CUiLoop::AddWake), or nobody with a null loop.
    void SetPictureReadyWake(CUiLoop* loop, int wakeId);

private:
    KvDualQueue* m_ptVideoOutputQue = nullptr;  // made by the constructor, freed by the destructor
    std::atomic<CUiLoop*> m_pWakeLoop{nullptr};  // read by the producer
    std::atomic<int> m_nWakeId{-1};              // stored before m_pWakeLoop
    std::atomic<uint32_t> m_unSession{0};        // moved on by BeginSession
    KvPictureStreams m_streams;                  // producer thread
    KvPictureGate m_gate;                        // consumer thread
    Discards m_discards;
};

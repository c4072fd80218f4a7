#pragma once
// CMirrorWindow: the full-screen window that shows the mirrored pictures,
// with the caption "Brisval投屏" in its top-left corner.
//
// Everything SDL about it lives on the UI thread (CUiLoop). It is created
// hidden when the application starts and lives until it ends; mirroring only
// shows and hides it.
//
// Pictures: the producer queues them in CMirrorPictureQueue, which wakes the
// UI thread through a wake slot of the loop. On that wake the window takes
// every picture queued so far, in order, gives back all but the newest at
// once and draws the newest: pictures are never reordered, and a picture
// that a newer one overtook before the UI thread got to it is skipped rather
// than drawn late, so latency cannot build up behind a slow screen. At most
// KV_PRESENT_PICTURE_PACKS packs are taken per wake; anything queued later
// has brought its own wake. Drawing: upload into an IYUV streaming texture
// (made again only when the picture size changes), clear to black, copy into
// the letterbox rectangle, copy the caption into the caption rectangle,
// present. The texture keeps the last picture of the current mirror session,
// which is drawn again when the window is shown, exposed or resized;
// otherwise nothing is drawn until a new picture arrives.
//
// Sessions: Hide and BeginSession end the queue's session (CMirrorPictureQueue
// ::BeginSession) at once, on the caller's thread, so that nothing the
// producer queues of the old cast from then on is handed out. The picture of
// an ended session is dropped: the window shows black (and the caption)
// until the first picture of the new session, never the last cast's picture.
//
// Closing the window (the window manager's close button: SDL_WINDOWEVENT_CLOSE
// for this window) ends the session, calls the stop callback once and hides
// the window; Show brings it back.
//
// Threads: Create, Destroy and the destructor on the UI thread. Show, Hide,
// BeginSession, IsHidden, WindowId and DrawnPictures from any thread between
// Create and Destroy (they post to the UI thread; a command still queued when
// the window is destroyed does nothing). The stop callback runs on the UI
// thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class CUiLoop;
class CMirrorPictureQueue;

class CMirrorWindow {
public:
    CMirrorWindow();
    virtual ~CMirrorWindow();
    CMirrorWindow(const CMirrorWindow&) = delete;
    CMirrorWindow& operator=(const CMirrorWindow&) = delete;

    // UI thread, after loop.Init. Creates the window ("brisval", full screen
    // on the desktop, hidden, resizable), its renderer (accelerated, else
    // software) and the caption, registers with the loop and becomes the
    // queue's wake target. false when the window or its renderer cannot be
    // made (logged); a missing caption is logged and the window works
    // without it. `onStopByUser` runs when the user closes the window.
    bool Create(CUiLoop& loop, CMirrorPictureQueue& queue, std::function<void()> onStopByUser);
    // UI thread: unhooks from the queue and the loop and frees the SDL
    // objects. Packs are never held between wakes, so none is outstanding.
    void Destroy();
    bool IsCreated() const { return m_unWindowId.load(std::memory_order_acquire) != 0; }

    void Show();
    // Ends the mirror session and hides the window.
    void Hide();
    // A new mirror session starts: call it before the sender is told to
    // stream. Pictures of streams that started before are not shown.
    void BeginSession();
    // Hidden as the UI thread last left it (a Show still queued has not
    // counted yet). true when the window does not exist.
    bool IsHidden() const { return m_bHidden.load(std::memory_order_acquire); }
    // The SDL window id; 0 when there is no window.
    uint32_t WindowId() const { return m_unWindowId.load(std::memory_order_acquire); }
    // Pictures drawn since Create.
    uint64_t DrawnPictures() const { return m_ullDrawn.load(std::memory_order_acquire); }

    // Delay from a picture being queued (as it leaves the decoder) to the
    // return of SDL_RenderPresent that showed it, over the pictures shown
    // since Create. UI thread.
    struct PresentDelay {
        uint64_t count = 0;
        double medianMs = 0;
        double p99Ms = 0;
        double maxMs = 0;
    };
    PresentDelay PresentDelayStats() const;

private:
    class Impl;
    friend class Impl;

    std::shared_ptr<Impl> m_pImpl;  // UI thread
    std::weak_ptr<Impl> m_wpImpl;   // set by Create; copied by Show and Hide
    std::atomic<CUiLoop*> m_pLoop{nullptr};   // set by Create
    std::atomic<CMirrorPictureQueue*> m_pQueue{nullptr};  // set by Create
    std::atomic<bool> m_bHidden{true};        // written on the UI thread
    std::atomic<uint32_t> m_unWindowId{0};    // written on the UI thread
    std::atomic<uint64_t> m_ullDrawn{0};      // written on the UI thread
    // Presentation delays in 50 us bins up to 100 ms, the rest in the last
    // bin; UI thread.
    static constexpr int kDelayBins = 2001;
    std::array<uint32_t, kDelayBins> m_aunDelayBins{};
    uint32_t m_unDelayMaxUs = 0;
};

#pragma once
// CUiLoop: the one UI thread's event loop.
//
// One thread (the process's main thread) initialises SDL, creates every
// window, runs the only SDL event loop and hands each event to the window it
// belongs to. No other thread calls an SDL video or event-loop function for a
// window; other threads ask the UI thread for work through this loop:
//
//   Post(fn)      any thread: run fn on the UI thread (rare commands: show or
//                 hide a window, open or close one). Takes a lock and may
//                 allocate.
//   Wake(id)      any thread: run the handler of wake slot `id` on the UI
//                 thread (a picture is ready). Coalescing and allocation-free:
//                 an atomic flag per slot keeps at most one wake event per
//                 slot in SDL's queue, and the flag is cleared just before the
//                 handler runs, so a picture queued while the handler runs
//                 brings a new wake-up and none is lost.
//   RequestQuit() any thread: Run returns after the event being handled.
//
// Event types (SDL user events; Init reserves 0x8000 to 0x8003 with
// SDL_RegisterEvents, so no later registration can collide with them):
//   0x8001 "refresh" (KV_UI_EVENT_REFRESH): a wake; user.code is the slot.
//   0x8002 left to the windows (KV_UI_EVENT_WINDOW_2): routed by
//          user.windowID like any other user event.
//   0x8003 (KV_UI_EVENT_COMMAND): posted commands are waiting; also quit.
//
// Routing: an event that names a window (window, key, text, mouse, drop and
// user events with a window id) goes to the IUiWindow registered under that
// SDL window id; events for unknown windows are dropped. SDL_QUIT (a signal,
// or the application asking) goes to the quit handler when one is set, and
// otherwise ends Run. Closing the last window does not raise SDL_QUIT
// (SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE is turned off): every window decides
// for itself what its close button means.
//
// Lifecycle (UI thread): Init, then Register windows and AddWake slots, Run
// until quit, unregister, Shutdown (the destructor does it too). The loop
// must outlive every thread that may still call Wake or Post.
#include <SDL.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr uint32_t KV_UI_EVENT_REFRESH = 0x8001;
constexpr uint32_t KV_UI_EVENT_WINDOW_2 = 0x8002;
constexpr uint32_t KV_UI_EVENT_COMMAND = 0x8003;

// A window (or anything holding an SDL window) that the UI loop feeds.
class IUiWindow {
public:
    virtual ~IUiWindow() = default;
    // The SDL window id (SDL_GetWindowID); constant while registered.
    virtual uint32_t WindowId() const = 0;
    // One event naming this window, on the UI thread.
    virtual void OnSdlEvent(const SDL_Event& event) = 0;
};

// The window id an event names, or 0 when it names none.
uint32_t KvSdlEventWindowId(const SDL_Event& event);

class CUiLoop {
public:
    static constexpr int kMaxWakes = 8;

    CUiLoop() = default;
    virtual ~CUiLoop();
    CUiLoop(const CUiLoop&) = delete;
    CUiLoop& operator=(const CUiLoop&) = delete;

    // Makes the calling thread the UI thread: SDL_Init with video and events
    // (once; a failure logs "Could not initialize SDL - %s\n" and returns
    // false) and reserves the event types. Sound is brought up by the wave
    // output itself (MSAudioPlay), so a machine without a sound device still
    // gets its windows. A second call on the UI thread does nothing.
    bool Init();
    // SDL_Quit, once, on the UI thread after Run has returned and every
    // window is gone. Pending posted commands are dropped.
    void Shutdown();
    bool IsInitialized() const { return m_bInitialized.load(std::memory_order_acquire); }
    bool IsUiThread() const { return std::this_thread::get_id() == m_uiThread; }

    // UI thread. A window is registered after it is created and unregistered
    // before it is destroyed. false for a null window, id 0 or a taken id.
    bool Register(IUiWindow* window);
    void Unregister(IUiWindow* window);

    // UI thread: claims a wake slot whose handler runs on the UI thread;
    // -1 when all kMaxWakes are taken. RemoveWake frees it; a wake already
    // queued for it then does nothing.
    int AddWake(std::function<void()> handler);
    void RemoveWake(int id);

    // UI thread: what SDL_QUIT does (none: Run returns).
    void SetQuitHandler(std::function<void()> handler);

    // Any thread.
    void Wake(int id);
    bool Post(std::function<void()> command);
    void RequestQuit();

    // UI thread: waits in SDL_WaitEvent and dispatches until RequestQuit (or
    // an SDL_QUIT without a handler). A quit requested before Run makes it
    // return at once; the request is cleared when Run returns, so the loop
    // can be run again. false when not initialised or not on the UI thread.
    bool Run();

private:
    void Dispatch(const SDL_Event& event);
    void RunCommands();
    void PushCommandEvent();

    std::atomic<bool> m_bInitialized{false};
    std::thread::id m_uiThread;  // set by Init

    // UI thread only.
    std::vector<IUiWindow*> m_windows;
    std::array<std::function<void()>, kMaxWakes> m_wakeHandlers;
    std::function<void()> m_quitHandler;

    // Any thread.
    std::array<std::atomic<bool>, kMaxWakes> m_wakePending{};
    std::atomic<bool> m_bQuit{false};
    std::atomic<bool> m_bCommandEventPending{false};
    std::mutex m_commandLock;
    std::deque<std::function<void()>> m_commands;  // guarded by m_commandLock
};

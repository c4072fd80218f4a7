/*
 * Runs an SDL event loop on one UI thread and lets other threads reach it through custom SDL
 * events. Wake marks a numbered slot and pushes one refresh event, Post queues a closure under a
 * lock and pushes one command event, and RequestQuit sets a flag the loop checks. Init must come
 * first, on the thread that will call Run. Dispatch hands refresh events to the wake handlers,
 * command events to the queued closures, SDL_QUIT to the quit handler, and other events to the
 * registered window whose id matches. Pending flags keep at most one refresh event per slot and
 * one command event queued at a time.
 */
#include "UiLoop.h"

#include <algorithm>
#include <utility>

#include "KvLog.h"

// Reads the window id from the union member that matches the event type; events with no window,
// such as SDL_QUIT, give 0, which Dispatch drops.
uint32_t KvSdlEventWindowId(const SDL_Event& event) {
    switch (event.type) {
        case SDL_WINDOWEVENT:
            return event.window.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return event.key.windowID;
        case SDL_TEXTEDITING:
            return event.edit.windowID;
        case SDL_TEXTEDITING_EXT:
            return event.editExt.windowID;
        case SDL_TEXTINPUT:
            return event.text.windowID;
        case SDL_MOUSEMOTION:
            return event.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return event.button.windowID;
        case SDL_MOUSEWHEEL:
            return event.wheel.windowID;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPBEGIN:
        case SDL_DROPCOMPLETE:
            return event.drop.windowID;
        default:
            break;
    }
    if (event.type >= SDL_USEREVENT && event.type < SDL_LASTEVENT) return event.user.windowID;
    return 0;
}

namespace {
// SDL hands out user event types from one process-wide counter that SDL_Quit
// does not reset, so the fixed types are reserved once per process.
bool ReserveEventTypes() {
    // The lambda runs once per process, so every later call returns its first result, even after
    // Shutdown and a new Init. A block that does not start at SDL_USEREVENT is refused, and Init
    // then fails.
    static const bool reserved = [] {
        const Uint32 first = SDL_RegisterEvents(4);
        if (first != SDL_USEREVENT) {
            KVLOG_ERROR("UI loop: user events 0x%x..0x%x already taken, got 0x%x", SDL_USEREVENT,
                        KV_UI_EVENT_COMMAND, first);
            return false;
        }
        return true;
    }();
    return reserved;
}
}  // namespace

CUiLoop::~CUiLoop() { Shutdown(); }

bool CUiLoop::Init() {
    // A repeated Init succeeds only on the thread that first initialized the loop, and does not
    // set SDL up again.
    if (m_bInitialized.load(std::memory_order_acquire)) return IsUiThread();
    // Every window decides what its close button means; the process ends
    // only when the application asks.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        KVLOG_INFO("Could not initialize SDL - %s\n", SDL_GetError());
        return false;
    }
    // The reservation result is cached, so after this failure every later Init fails the same way.
    if (!ReserveEventTypes()) {
        SDL_Quit();
        return false;
    }
    m_uiThread = std::this_thread::get_id();
    // Flags left set by an earlier run are cleared here; otherwise the first Wake or Post would
    // think an event is already queued and push nothing.
    for (auto& pending : m_wakePending) pending.store(false, std::memory_order_relaxed);
    m_bCommandEventPending.store(false, std::memory_order_relaxed);
    m_bInitialized.store(true, std::memory_order_release);
    return true;
}

void CUiLoop::Shutdown() {
    if (!m_bInitialized.load(std::memory_order_acquire)) return;
    // The flag drops first, so a second Shutdown, such as the destructor's, returns at once.
    m_bInitialized.store(false, std::memory_order_release);
    m_windows.clear();
    for (auto& handler : m_wakeHandlers) handler = nullptr;
    m_quitHandler = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        // Queued commands are discarded without running.
        m_commands.clear();
    }
    SDL_Quit();
}

// Refuses a null window, a window whose id is 0 (the id unrouted events get), and a window already
// present by pointer or by id, so each id routes to exactly one window.
bool CUiLoop::Register(IUiWindow* window) {
    if (!window) return false;
    const uint32_t id = window->WindowId();
    if (id == 0) return false;
    for (IUiWindow* w : m_windows)
        if (w == window || w->WindowId() == id) return false;
    m_windows.push_back(window);
    return true;
}

void CUiLoop::Unregister(IUiWindow* window) {
    // Removes every entry with this pointer; an unknown pointer leaves the list unchanged.
    m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
}

// Takes the first free slot, whose index is the id for Wake and RemoveWake. Returns -1 for an
// empty handler or when all kMaxWakes slots are taken.
int CUiLoop::AddWake(std::function<void()> handler) {
    if (!handler) return -1;
    for (int i = 0; i < kMaxWakes; ++i) {
        if (!m_wakeHandlers[i]) {
            m_wakeHandlers[i] = std::move(handler);
            return i;
        }
    }
    return -1;
}

void CUiLoop::RemoveWake(int id) {
    // Out-of-range ids are ignored; AddWake may hand the freed slot out again.
    if (id >= 0 && id < kMaxWakes) m_wakeHandlers[id] = nullptr;
}

void CUiLoop::SetQuitHandler(std::function<void()> handler) { m_quitHandler = std::move(handler); }

void CUiLoop::Wake(int id) {
    if (id < 0 || id >= kMaxWakes) return;
    // Release: whatever the caller did before waking (queued a picture) is
    // seen by the UI thread once it has taken the flag back.
    if (m_wakePending[id].exchange(true, std::memory_order_acq_rel)) return;
    SDL_Event event{};
    event.type = KV_UI_EVENT_REFRESH;
    event.user.code = id;
    // SDL's queue recycles its entries, so a push allocates nothing once the
    // queue has been used. A refused push (SDL down, queue full) clears the
    // flag so that the next wake tries again.
    if (SDL_PushEvent(&event) != 1) m_wakePending[id].store(false, std::memory_order_release);
}

bool CUiLoop::Post(std::function<void()> command) {
    if (!command) return false;
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        m_commands.push_back(std::move(command));
    }
    PushCommandEvent();
    return true;
}

void CUiLoop::RequestQuit() {
    m_bQuit.store(true, std::memory_order_release);
    // The pushed event wakes a Run blocked in SDL_WaitEvent, so it sees the flag.
    PushCommandEvent();
}

void CUiLoop::PushCommandEvent() {
    // Post and RequestQuit share this: one command event in flight covers every command queued
    // before the UI thread takes the flag back.
    if (m_bCommandEventPending.exchange(true, std::memory_order_acq_rel)) return;
    SDL_Event event{};
    event.type = KV_UI_EVENT_COMMAND;
    if (SDL_PushEvent(&event) != 1) m_bCommandEventPending.store(false, std::memory_order_release);
}

bool CUiLoop::Run() {
    if (!m_bInitialized.load(std::memory_order_acquire) || !IsUiThread()) return false;
    bool ok = true;
    // The flag is checked after each dispatched event, so a quit set by a handler ends the loop
    // once that handler returns.
    while (!m_bQuit.load(std::memory_order_acquire)) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) {
            KVLOG_ERROR("UI loop: SDL_WaitEvent failed:%s", SDL_GetError());
            ok = false;
            break;
        }
        Dispatch(event);
    }
    // The flag is cleared on the way out so a later Run loops again; a quit requested before Run
    // makes Run return at once.
    m_bQuit.store(false, std::memory_order_release);
    return ok;
}

void CUiLoop::Dispatch(const SDL_Event& event) {
    if (event.type == KV_UI_EVENT_REFRESH) {
        const int id = event.user.code;
        if (id < 0 || id >= kMaxWakes) return;
        // Taken back before the handler runs: a wake that comes while the
        // handler works queues a new event instead of being lost.
        m_wakePending[id].exchange(false, std::memory_order_acq_rel);
        if (m_wakeHandlers[id]) m_wakeHandlers[id]();
        return;
    }
    if (event.type == KV_UI_EVENT_COMMAND) {
        // The flag is cleared before the batch runs, so a command posted by a running command
        // pushes a fresh event and runs in a later batch.
        m_bCommandEventPending.exchange(false, std::memory_order_acq_rel);
        RunCommands();
        return;
    }
    if (event.type == SDL_QUIT) {
        if (m_quitHandler)
            m_quitHandler();
        else
            m_bQuit.store(true, std::memory_order_release);
        return;
    }
    // Events without a window, or whose id no registered window has, are dropped.
    const uint32_t id = KvSdlEventWindowId(event);
    if (id == 0) return;
    for (IUiWindow* window : m_windows) {
        if (window->WindowId() == id) {
            window->OnSdlEvent(event);
            return;
        }
    }
}

void CUiLoop::RunCommands() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        // Swapping takes the whole queue under the lock and runs it without the lock. Commands can
        // then call Post without deadlocking, and posting threads are not held up while the batch
        // runs.
        batch.swap(m_commands);
    }
    for (auto& command : batch) command();
}

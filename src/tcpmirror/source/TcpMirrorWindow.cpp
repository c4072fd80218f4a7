// The TCP mirror's window, on the UI thread.
#include <SDL_ttf.h>

#include <string>

#include "CaptionFont.h"
#include "KvLog.h"
#include "PresentLayout.h"
#include "TcpMirrorInternal.h"

namespace {

constexpr const char* kTitle = "brisval";
constexpr int kWindowX = 100;
constexpr int kWindowY = 30;
// RESIZABLE lets the user size the window, and OnPicturesQueued then leaves that size alone.
constexpr Uint32 kFlags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN;

SDL_Rect ToSdl(const KvRect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }

}  // namespace

// A 1080x2400 stream under a limit of 1000 gives 450x1000 (1000 * 1080 / 2400). A limit of 0, or
// one not below the stream's height, keeps 1080x2400. A non-positive stream size gives 0x0, which
// callers treat as failure.
void KvTcpMirrorWindowSize(int streamWidth, int streamHeight, int heightLimit, int* width, int* height) {
    if (streamWidth <= 0 || streamHeight <= 0) {
        *width = *height = 0;
        return;
    }
    if (heightLimit > 0 && heightLimit < streamHeight) {
        *width = static_cast<int>(static_cast<int64_t>(heightLimit) * streamWidth / streamHeight);
        *height = heightLimit;
    } else {
        *width = streamWidth;
        *height = streamHeight;
    }
}

CTcpMirrorWindow::CTcpMirrorWindow(CTcpMirror::Impl& owner, CUiLoop& loop, CMirrorPictureQueue& queue)
    : m_owner(owner), m_loop(loop), m_queue(queue) {}

CTcpMirrorWindow::~CTcpMirrorWindow() {
    if (m_nWake >= 0) {
        // The queue stops using the wake slot before the slot is removed from the loop.
        m_queue.SetPictureReadyWake(nullptr, -1);
        m_loop.RemoveWake(m_nWake);
        // Pictures queued for this window are of no use to the next one.
        while (VideoPicturePack* pack = m_queue.TakePicture()) m_queue.GiveBack(pack);
    }
    if (m_bRegistered) m_loop.Unregister(this);
    if (m_pPicture) SDL_DestroyTexture(m_pPicture);
    if (m_pCaption) SDL_DestroyTexture(m_pCaption);
    if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
    if (m_pWindow) SDL_DestroyWindow(m_pWindow);
    // m_bTtf is set only after TTF_Init succeeded, so each successful init gets exactly one
    // TTF_Quit.
    if (m_bTtf) TTF_Quit();
}

bool CTcpMirrorWindow::Create(int streamWidth, int streamHeight) {
    m_nStreamWidth = streamWidth;
    m_nStreamHeight = streamHeight;
    SDL_Rect usable{};
    // The limit is the usable screen height less the window's top offset, so the window fits below
    // y = 30. It is 0 when the bounds are unknown, which keeps the stream's own size.
    m_nHeightLimit = SDL_GetDisplayUsableBounds(0, &usable) == 0 ? usable.h - kWindowY : 0;
    int w = 0, h = 0;
    KvTcpMirrorWindowSize(streamWidth, streamHeight, m_nHeightLimit, &w, &h);
    if (w <= 0 || h <= 0) return false;
    m_pWindow = SDL_CreateWindow(kTitle, kWindowX, kWindowY, w, h, kFlags);
    if (!m_pWindow) {
        KVLOG_INFO("SDL: could not create window - exiting:%s", SDL_GetError());
        return false;
    }
    m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_ACCELERATED);
    // Falls back to the software renderer when no accelerated one can be made.
    if (!m_pRenderer) m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_SOFTWARE);
    if (!m_pRenderer) {
        KVLOG_INFO("SDL: could not create renderer - exiting:%s", SDL_GetError());
        return false;
    }
    // Needs the renderer. A failed caption is only logged, and the window works without it.
    MakeCaption();
    // A new mirror comes to the front and takes the keys (F5, Escape).
    SDL_RaiseWindow(m_pWindow);
    m_unId = SDL_GetWindowID(m_pWindow);
    ReadSize();
    // The size set and the size read start out equal; OnPicturesQueued later takes a difference
    // between them as the user having resized.
    m_nSetWidth = m_nWindowWidth;
    m_nSetHeight = m_nWindowHeight;
    // A failure from here on leaves a partly built window. OpenWindow drops it, and the destructor
    // undoes what m_bRegistered and m_nWake record.
    if (!m_loop.Register(this)) return false;
    m_bRegistered = true;
    m_nWake = m_loop.AddWake([this] { OnPicturesQueued(); });
    if (m_nWake < 0) {
        KVLOG_INFO("SDL: the TCP mirror window found no free wake slot");
        return false;
    }
    m_queue.SetPictureReadyWake(&m_loop, m_nWake);
    // Pictures queued before the window existed brought no wake.
    OnPicturesQueued();
    return true;
}

void CTcpMirrorWindow::MakeCaption() {
    if (TTF_Init() == -1) {
        KVLOG_INFO("SDL: TTF_Init - fail:%s", TTF_GetError());
        return;
    }
    m_bTtf = true;
    TTF_Font* font = KvOpenCaptionFont();
    if (!font) {
        KVLOG_INFO("TTF_OpenFont: Open .ttf %s", KV_CAPTION_FONT_FILE);
        return;
    }
    SDL_Surface* text = TTF_RenderUTF8_Solid(font, KV_CAPTION_TEXT, SDL_Color{255, 255, 255, 255});
    // The font is closed as soon as the text surface has been rendered from it.
    TTF_CloseFont(font);
    if (!text) {
        KVLOG_INFO("SDL: TTF_RenderText_Blended - fail:%s", TTF_GetError());
        return;
    }
    m_pCaption = SDL_CreateTextureFromSurface(m_pRenderer, text);
    SDL_FreeSurface(text);
    if (!m_pCaption) KVLOG_INFO("SDL: SDL_CreateTextureFromSurface - fail:%s", SDL_GetError());
}

void CTcpMirrorWindow::ReadSize() { SDL_GetWindowSize(m_pWindow, &m_nWindowWidth, &m_nWindowHeight); }

void CTcpMirrorWindow::ResizeToStream() {
    int w = 0, h = 0;
    KvTcpMirrorWindowSize(m_nStreamWidth, m_nStreamHeight, m_nHeightLimit, &w, &h);
    if (w <= 0 || h <= 0) return;
    SDL_SetWindowSize(m_pWindow, w, h);
    ReadSize();
    m_nSetWidth = m_nWindowWidth;
    m_nSetHeight = m_nWindowHeight;
}

void CTcpMirrorWindow::OnPicturesQueued() {
    VideoPicturePack* newest = m_queue.TakeNewest();
    if (!newest) return;
    const int width = static_cast<int>(newest->unWidth);
    const int height = static_cast<int>(newest->unHeight);
    // The texture size is rounded down to even because the chroma planes are half size. A 1081x721
    // picture makes a 1080x720 texture, while its planes are still read with the picture's own
    // strides (1081 and 540).
    const int textureWidth = width & ~1, textureHeight = height & ~1;
    if (textureWidth <= 0 || textureHeight <= 0) {
        m_queue.GiveBack(newest);
        return;
    }
    if (width != m_nStreamWidth || height != m_nStreamHeight) {
        m_nStreamWidth = width;
        m_nStreamHeight = height;
        // The window follows a new stream size unless the user sized it.
        ReadSize();
        // Resizes only in normal mode, and only while the window still has the size last set or
        // read, that is, the user has not dragged it.
        if (m_mode == Mode::Normal && m_nWindowWidth == m_nSetWidth && m_nWindowHeight == m_nSetHeight)
            ResizeToStream();
    }
    // The texture is recreated only when the even size changes; if creation fails, the picture is
    // given back unshown.
    if (!m_pPicture || textureWidth != m_nTextureWidth || textureHeight != m_nTextureHeight) {
        if (m_pPicture) SDL_DestroyTexture(m_pPicture);
        m_pPicture = SDL_CreateTexture(m_pRenderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, textureWidth,
                                       textureHeight);
        m_nTextureWidth = m_pPicture ? textureWidth : 0;
        m_nTextureHeight = m_pPicture ? textureHeight : 0;
        if (!m_pPicture) {
            KVLOG_INFO("SDL: could not create Texture - exiting:%s", SDL_GetError());
            m_queue.GiveBack(newest);
            return;
        }
    }
    const uint8_t* y = newest->Picture();
    const uint8_t* u = y + static_cast<size_t>(width) * height;
    const uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
    SDL_UpdateYUVTexture(m_pPicture, nullptr, y, width, u, width / 2, v, width / 2);
    // The arrival time RecordShown measures from is read before the pack is given back.
    const uint32_t arrivalMs = static_cast<uint32_t>(newest->ullTimestamp);
    m_queue.GiveBack(newest);
    Draw();
    if (!m_bRaisedWithPicture) {
        // Raised once more with its first picture: by then the window
        // manager has taken the window on, and a raise asked before that
        // may have been lost.
        SDL_RaiseWindow(m_pWindow);
        m_bRaisedWithPicture = true;
    }
    m_owner.RecordShown(arrivalMs);
}

void CTcpMirrorWindow::Draw() {
    // Black fills the bars around the letterboxed picture.
    SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
    SDL_RenderClear(m_pRenderer);
    if (m_pPicture) {
        // Fitted into the window size from the last ReadSize, so every path that changes the size
        // reads it before drawing.
        const SDL_Rect target = ToSdl(KvLetterboxRect(static_cast<uint32_t>(m_nWindowWidth),
                                                      static_cast<uint32_t>(m_nWindowHeight),
                                                      static_cast<uint32_t>(m_nTextureWidth),
                                                      static_cast<uint32_t>(m_nTextureHeight)));
        SDL_RenderCopy(m_pRenderer, m_pPicture, nullptr, &target);
    }
    if (m_pCaption) {
        SDL_DisplayMode screen{};
        if (SDL_GetDesktopDisplayMode(0, &screen) == 0) {
            // The caption's place comes from the desktop display mode, not from the window's size.
            const SDL_Rect caption =
                ToSdl(KvCaptionRect(static_cast<uint32_t>(screen.w), static_cast<uint32_t>(screen.h)));
            SDL_RenderCopy(m_pRenderer, m_pCaption, nullptr, &caption);
        }
    }
    SDL_RenderPresent(m_pRenderer);
}

void CTcpMirrorWindow::OnSdlEvent(const SDL_Event& event) {
    if (event.type == SDL_KEYDOWN) {
        const SDL_Keycode key = event.key.keysym.sym;
        // Escape leaves full screen. The window is resized to the stream only if it was normal
        // before F5; a maximized window is not resized here.
        if (key == SDLK_ESCAPE && m_mode == Mode::Fullscreen) {
            SDL_SetWindowFullscreen(m_pWindow, 0);
            const Mode before = m_previous;
            m_previous = Mode::Fullscreen;
            m_mode = Mode::Normal;
            if (before == Mode::Normal) ResizeToStream();
            // Out of the full-screen layer the window stays in front.
            SDL_RaiseWindow(m_pWindow);
            ReadSize();
        } else if (key == SDLK_F5 && m_mode != Mode::Fullscreen) {
            m_previous = m_mode;
            m_mode = Mode::Fullscreen;
            SDL_SetWindowFullscreen(m_pWindow, SDL_WINDOW_FULLSCREEN_DESKTOP);
            ReadSize();
            KVLOG_INFO("--------f5----www=%d...hhh=%d.", m_nWindowWidth, m_nWindowHeight);
        }
        // Every key press redraws, whether or not it changed the mode.
        Draw();
        return;
    }
    if (event.type != SDL_WINDOWEVENT) return;
    switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            // The connection ends; the window goes once the viewer has ended.
            SDL_HideWindow(m_pWindow);
            // Aborts the ring and shuts the socket down. The viewer then ends and posts
            // CloseWindow, which destroys this window.
            m_owner.OnWindowClosedByUser();
            break;
        case SDL_WINDOWEVENT_RESTORED:
            // A restore while in full screen is ignored; Escape handles leaving full screen.
            if (m_mode == Mode::Fullscreen) break;
            m_previous = m_mode;
            m_mode = Mode::Normal;
            KVLOG_INFO("revice event SDL_WINDOWEVENT, RESTORED:re set window size.  %d.", event.window.event);
            // Restoring returns the window to the stream size, dropping any size the user set.
            ResizeToStream();
            Draw();
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
            m_previous = m_mode;
            // A maximized window keeps the window manager's size; only that size is read for
            // drawing.
            m_mode = Mode::Maximized;
            KVLOG_INFO("revice event SDL_WINDOWEVENT, MAXIMIZED:not re set window size.  %d.", event.window.event);
            ReadSize();
            Draw();
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        // Both redraw at the current size, so a resize or an uncovered window is painted again at
        // once.
        case SDL_WINDOWEVENT_EXPOSED:
            ReadSize();
            Draw();
            break;
        default:
            break;
    }
}

// ---- The owner's window side ----------------------------------------------------

void CTcpMirror::Impl::OpenWindow(int width, int height) {
    // The last connection's window goes first, so at most one exists; its destructor gives back
    // the pictures still queued.
    m_pWindow.reset();
    if (!m_pLoop) return;
    auto window = std::make_shared<CTcpMirrorWindow>(*this, *m_pLoop, m_pictures);
    if (!window->Create(width, height)) return;  // logged; its destructor undoes the part made
    m_pWindow = std::move(window);
}

// Destroying the window unregisters it from the loop, removes its wake and gives back the pictures
// it had not taken.
void CTcpMirror::Impl::CloseWindow() { m_pWindow.reset(); }

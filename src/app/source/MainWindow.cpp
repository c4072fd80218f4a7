/*
 * Shows the pairing screen in an SDL window. Create makes the window and renderer, loads the
 * background and QR pictures as textures, registers with the UI loop and paints once. Paint calls
 * FitToWindow, which works out the layout again and rebuilds the text textures only when the
 * drawing size changed, so plain exposes reuse them. OnSdlEvent repaints on window events and
 * passes close and F1 to the caller's callbacks. Destroy undoes Create and can be called again
 * safely.
 */
#include "MainWindow.h"

#include <SDL_ttf.h>

#include <algorithm>

#include "KvLog.h"
#include "PairingCode.h"

namespace {

// Opens the font so that its line height (ascent plus descent) is `height`
// pixels, the way a text height is meant on the main window.
TTF_Font* OpenFontForHeight(const std::string& path, int index, int height) {
    // An empty path or a non-positive height gives no font, so that text is not drawn.
    if (path.empty() || height <= 0) return nullptr;
    TTF_Font* font = TTF_OpenFontIndex(path.c_str(), height, index);
    if (!font) return nullptr;
    const int lineHeight = TTF_FontHeight(font);
    if (lineHeight > 0 && lineHeight != height) {
        // Scales the point size by the measured ratio: a height of 40 measuring 50 pixels reopens
        // at 40*40/50 = 32.
        const int size = std::max(1, height * height / lineHeight);
        TTF_SetFontSize(font, size);
    }
    return font;
}

}  // namespace

CMainWindow::~CMainWindow() { Destroy(); }

bool CMainWindow::Create(CUiLoop& loop, const KvMainWindowContent& content, std::function<void()> onClose,
                         std::function<void()> onAbout) {
    m_content = content;
    m_onClose = std::move(onClose);
    m_onAbout = std::move(onAbout);

    SDL_DisplayMode screen{};
    // Falls back to 960x540 when the desktop mode cannot be read.
    if (SDL_GetDesktopDisplayMode(0, &screen) != 0 || screen.w <= 0 || screen.h <= 0) {
        screen.w = 960;
        screen.h = 540;
    }
    // Maximised and full screen start at the screen's size at its corner (a
    // window manager then fits a maximised one between its panels); a normal
    // window is half the screen in each direction, centred.
    int x = 0, y = 0, w = screen.w, h = screen.h;
    Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
    switch (m_content.mode) {
    case KvWindowMode::Maximized:
        flags |= SDL_WINDOW_MAXIMIZED;
        break;
    case KvWindowMode::FullScreen:
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
        break;
    case KvWindowMode::Windowed:
        x = y = SDL_WINDOWPOS_CENTERED;
        w = std::max(1, screen.w / 2);
        h = std::max(1, screen.h / 2);
        break;
    }
    m_pWindow = SDL_CreateWindow(m_content.title.c_str(), x, y, w, h, flags);
    if (!m_pWindow) {
        KVLOG_ERROR("SDL: could not create the main window:%s", SDL_GetError());
        return false;
    }
    m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_ACCELERATED);
    // Falls back to a software renderer when no accelerated one is available.
    if (!m_pRenderer) m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_SOFTWARE);
    if (!m_pRenderer) {
        KVLOG_ERROR("SDL: could not create the main window's renderer:%s", SDL_GetError());
        // m_pLoop is still null here, so Destroy frees only the window without unregistering.
        Destroy();
        return false;
    }

    // Smooth scaling for the background, exact modules for the QR code.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
    if (SDL_Surface* bg = SDL_LoadBMP(m_content.backgroundPath.c_str())) {
        m_pBackground = SDL_CreateTextureFromSurface(m_pRenderer, bg);
        SDL_FreeSurface(bg);
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    if (SDL_Surface* qr = SDL_LoadBMP(m_content.qrImagePath.c_str())) {
        m_pQr = SDL_CreateTextureFromSurface(m_pRenderer, qr);
        SDL_FreeSurface(qr);
    }
    // The scale hint is read when a texture is made; restoring it keeps later text textures
    // smooth.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");

    // The loop routes events by this id.
    m_unWindowId = SDL_GetWindowID(m_pWindow);
    m_pLoop = &loop;
    loop.Register(this);
    Paint();
    return true;
}

void CMainWindow::Destroy() {
    if (m_pLoop) {
        m_pLoop->Unregister(this);
        m_pLoop = nullptr;
    }
    // Every pointer is nulled, so a second Destroy or a later Create starts clean.
    for (SDL_Texture** t : {&m_pBackground, &m_pQr, &m_pLetterCode, &m_pNetworkLine, &m_pVersion}) {
        if (*t) SDL_DestroyTexture(*t);
        *t = nullptr;
    }
    if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
    m_pRenderer = nullptr;
    if (m_pWindow) SDL_DestroyWindow(m_pWindow);
    m_pWindow = nullptr;
    m_unWindowId = 0;
    // A zero size makes the next FitToWindow rebuild the layout and texts.
    m_nWidth = m_nHeight = 0;
}

SDL_Texture* CMainWindow::MakeText(const std::string& text, int height) {
    if (text.empty()) return nullptr;
    TTF_Font* font = OpenFontForHeight(m_content.fontPath, m_content.fontIndex, height);
    if (!font) return nullptr;
    // The font is opened per text and closed right after rendering; texts are white.
    SDL_Surface* surface = TTF_RenderUTF8_Blended(font, text.c_str(), SDL_Color{255, 255, 255, 255});
    TTF_CloseFont(font);
    if (!surface) return nullptr;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(m_pRenderer, surface);
    SDL_FreeSurface(surface);
    return texture;
}

void CMainWindow::DrawTextAt(SDL_Texture* texture, const KvTextPlacement& place) {
    if (!texture) return;
    int w = 0, h = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &w, &h);
    // Centred horizontally on centreX, top edge at `top`.
    const SDL_Rect target{place.centreX - w / 2, place.top, w, h};
    SDL_RenderCopy(m_pRenderer, texture, nullptr, &target);
}

void CMainWindow::FitToWindow() {
    int w = 0, h = 0;
    // The renderer's output size is in pixels, which can differ from the window size; on failure
    // or zero the old layout stays.
    if (SDL_GetRendererOutputSize(m_pRenderer, &w, &h) != 0 || w <= 0 || h <= 0) return;
    if (w == m_nWidth && h == m_nHeight) return;
    m_nWidth = w;
    m_nHeight = h;
    m_layout = ComputeMainWindowLayout(w, h);
    for (SDL_Texture** t : {&m_pLetterCode, &m_pNetworkLine, &m_pVersion}) {
        if (*t) SDL_DestroyTexture(*t);
        *t = nullptr;
    }
    // TTF is started on first use; if it cannot start, no texts are made.
    if (TTF_WasInit() || TTF_Init() == 0) {
        m_pLetterCode = MakeText(m_content.letterCode, m_layout.letterCode.height);
        m_pNetworkLine = MakeText(m_content.networkLine, m_layout.networkLine.height);
        m_pVersion = MakeText(m_content.versionText, m_layout.version.height);
    }
}

void CMainWindow::Paint() {
    if (!m_pRenderer) return;
    FitToWindow();
    // This colour shows wherever the background picture is missing.
    SDL_SetRenderDrawColor(m_pRenderer, 12, 20, 40, 255);
    SDL_RenderClear(m_pRenderer);
    if (m_pBackground) {
        const SDL_Rect all{0, 0, m_nWidth, m_nHeight};
        SDL_RenderCopy(m_pRenderer, m_pBackground, nullptr, &all);
    }
    DrawTextAt(m_pLetterCode, m_layout.letterCode);
    DrawTextAt(m_pNetworkLine, m_layout.networkLine);
    if (m_pQr) {
        // The layout's square while each module keeps at least four pixels;
        // below that (a small window) nearest-pixel scaling would make modules
        // of uneven width that cameras misread, so the code is drawn with a
        // whole number of pixels per module, centred in its square.
        int qrWidth = 0;
        SDL_QueryTexture(m_pQr, nullptr, nullptr, &qrWidth, nullptr);
        const int modules = std::max(1, qrWidth / KV_QR_MAGNIFICATION);
        const int square = m_layout.qrCode.side;
        // Example: 33 modules in a 100-pixel square is under 132, so 100/33 = 3 pixels per module,
        // side 99, offset 0; a 200-pixel square is used whole.
        const int side = square >= 4 * modules ? square : std::max(1, square / modules) * modules;
        const SDL_Rect qr{m_layout.qrCode.left + (square - side) / 2, m_layout.qrCode.top + (square - side) / 2, side,
                          side};
        SDL_RenderCopy(m_pRenderer, m_pQr, nullptr, &qr);
    }
    DrawTextAt(m_pVersion, m_layout.version);
    SDL_RenderPresent(m_pRenderer);
}

void CMainWindow::OnSdlEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            // Only the callback runs here; the window stays until Destroy.
            if (m_onClose) m_onClose();
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
            Paint();
            break;
        default:
            break;
        }
        break;
    case SDL_KEYDOWN:
        if (event.key.keysym.sym == SDLK_F1 && m_onAbout) m_onAbout();
        break;
    default:
        break;
    }
}

#include "MainWindow.h"

#include <SDL_ttf.h>

#include "KvLog.h"

namespace {

// Opens the font so that its line height (ascent plus descent) is `height`
// pixels, the way a text height is meant on the main window.
TTF_Font* OpenFontForHeight(const std::string& path, int index, int height) {
    if (path.empty() || height <= 0) return nullptr;
    TTF_Font* font = TTF_OpenFontIndex(path.c_str(), height, index);
    if (!font) return nullptr;
    const int lineHeight = TTF_FontHeight(font);
    if (lineHeight > 0 && lineHeight != height) {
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

    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) {
        mode.w = 960;
        mode.h = 540;
    }
    m_nScreenWidth = mode.w;
    m_nScreenHeight = mode.h;
    m_layout = ComputeMainWindowLayout(mode.w, mode.h);

    m_pWindow = SDL_CreateWindow(m_content.title.c_str(), 0, 0, mode.w, mode.h,
                                 SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!m_pWindow) {
        KVLOG_ERROR("SDL: could not create the main window:%s", SDL_GetError());
        return false;
    }
    m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_ACCELERATED);
    if (!m_pRenderer) m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, SDL_RENDERER_SOFTWARE);
    if (!m_pRenderer) {
        KVLOG_ERROR("SDL: could not create the main window's renderer:%s", SDL_GetError());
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
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");

    if (TTF_WasInit() || TTF_Init() == 0) {
        m_pLetterCode = MakeText(m_content.letterCode, m_layout.letterCode.height);
        m_pNetworkLine = MakeText(m_content.networkLine, m_layout.networkLine.height);
        m_pVersion = MakeText(m_content.versionText, m_layout.version.height);
    }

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
    for (SDL_Texture** t : {&m_pBackground, &m_pQr, &m_pLetterCode, &m_pNetworkLine, &m_pVersion}) {
        if (*t) SDL_DestroyTexture(*t);
        *t = nullptr;
    }
    if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
    m_pRenderer = nullptr;
    if (m_pWindow) SDL_DestroyWindow(m_pWindow);
    m_pWindow = nullptr;
    m_unWindowId = 0;
}

SDL_Texture* CMainWindow::MakeText(const std::string& text, int height) {
    if (text.empty()) return nullptr;
    TTF_Font* font = OpenFontForHeight(m_content.fontPath, m_content.fontIndex, height);
    if (!font) return nullptr;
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
    const SDL_Rect target{place.centreX - w / 2, place.top, w, h};
    SDL_RenderCopy(m_pRenderer, texture, nullptr, &target);
}

void CMainWindow::Paint() {
    if (!m_pRenderer) return;
    SDL_SetRenderDrawColor(m_pRenderer, 12, 20, 40, 255);
    SDL_RenderClear(m_pRenderer);
    if (m_pBackground) {
        const SDL_Rect all{0, 0, m_nScreenWidth, m_nScreenHeight};
        SDL_RenderCopy(m_pRenderer, m_pBackground, nullptr, &all);
    }
    DrawTextAt(m_pLetterCode, m_layout.letterCode);
    DrawTextAt(m_pNetworkLine, m_layout.networkLine);
    if (m_pQr) {
        const SDL_Rect qr{m_layout.qrCode.left, m_layout.qrCode.top, m_layout.qrCode.side, m_layout.qrCode.side};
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

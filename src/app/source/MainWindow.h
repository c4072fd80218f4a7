#pragma once
// The receiver's main window: a background picture filling the window, the
// letter code, the network and device line, the pairing QR code and the
// program version, placed for the window's size (ComputeMainWindowLayout):
// maximised or full screen that is the screen's size; a smaller or resized
// window shows the same picture scaled to it. Everything here runs on the
// UI thread.
#include <SDL.h>

#include <functional>
#include <string>

#include "AppSettings.h"
#include "MainWindowLayout.h"
#include "UiLoop.h"

struct KvMainWindowContent {
    std::string title;          // window title
    std::string letterCode;     // may be empty
    std::string networkLine;
    std::string versionText;
    std::string qrImagePath;    // BMP; a missing file draws no code
    std::string backgroundPath; // BMP; a missing file leaves the background dark
    std::string fontPath;       // bold CJK font; empty or unusable: no texts
    int fontIndex = 0;          // face in a font collection
    KvWindowMode mode = KvWindowMode::Maximized;
};

class CMainWindow final : public IUiWindow {
public:
    CMainWindow() = default;
    ~CMainWindow() override;
    CMainWindow(const CMainWindow&) = delete;
    CMainWindow& operator=(const CMainWindow&) = delete;

    // Creates and shows the window as `content.mode` says (maximised and
    // full screen at the desktop's size, windowed at half of it, centred) and
    // registers it with the loop. `onClose` runs when the user closes it; `onAbout` when
    // F1 is pressed. false when the window cannot be made (logged).
    bool Create(CUiLoop& loop, const KvMainWindowContent& content, std::function<void()> onClose,
                std::function<void()> onAbout);
    void Destroy();

    uint32_t WindowId() const override { return m_unWindowId; }
    void OnSdlEvent(const SDL_Event& event) override;

    // Draws everything again (after a resize or an expose, or on demand).
    void Paint();

private:
    SDL_Texture* MakeText(const std::string& text, int height);
    // Lays the window out for its current drawing size and makes the texts
    // for that layout again when the size changed.
    void FitToWindow();
    void DrawTextAt(SDL_Texture* texture, const KvTextPlacement& place);

    CUiLoop* m_pLoop = nullptr;
    SDL_Window* m_pWindow = nullptr;
    SDL_Renderer* m_pRenderer = nullptr;
    SDL_Texture* m_pBackground = nullptr;
    SDL_Texture* m_pQr = nullptr;
    SDL_Texture* m_pLetterCode = nullptr;
    SDL_Texture* m_pNetworkLine = nullptr;
    SDL_Texture* m_pVersion = nullptr;
    uint32_t m_unWindowId = 0;
    int m_nWidth = 0;   // drawing size the layout and texts were made for
    int m_nHeight = 0;
    KvMainWindowLayout m_layout;
    KvMainWindowContent m_content;
    std::function<void()> m_onClose;
    std::function<void()> m_onAbout;
};

#pragma once
// The TCP mirror's insides: the listener and connection state (CTcpMirror::
// Impl), the viewer (FFmpeg) and the window (SDL, UI thread).
#include <SDL.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MirrorPictureQueue.h"
#include "TcpChunkRing.h"
#include "TcpMirror.h"
#include "UiLoop.h"

class CTcpMirrorWindow;

class CTcpMirror::Impl : public std::enable_shared_from_this<CTcpMirror::Impl> {
public:
    explicit Impl(kv::Clock& clock) : m_clock(clock), m_ring(kRingBytes) {}

    int StartListener(uint16_t firstPort, std::atomic<uint16_t>& portOut);
    void Teardown();

    // Window side (UI thread).
    void OpenWindow(int width, int height);
    void CloseWindow();
    void OnWindowClosedByUser();
    void RecordShown(uint32_t arrivalMs);
    Delay ArrivalToScreen() const;

    kv::Clock& m_clock;
    CUiLoop* m_pLoop = nullptr;
    KvTcpMirrorAdmitFn m_admit = nullptr;
    void* m_pAdmitUser = nullptr;
    Stats m_stats;
    CMirrorPictureQueue m_pictures;  // viewer -> window
    std::shared_ptr<CTcpMirrorWindow> m_pWindow;  // UI thread

private:
    void AcceptLoop();
    // Connection state, one at a time.
    void StartConnection(int sock, uint32_t peer);
    bool ConnectionActive() const;
    void JoinConnection();
    void ReceiveLoop(int sock);
    void ViewerLoop();
    void CloseClient();

    CTcpChunkRing m_ring;
    int m_nListen = -1;
    std::thread m_acceptThread;
    std::atomic<bool> m_bStop{false};
    bool m_bTornDown = false;

    std::mutex m_clientLock;   // guards m_nClient against a shutdown racing its close
    int m_nClient = -1;
    std::thread m_recvThread;
    std::thread m_viewerThread;
    std::atomic<bool> m_bRecvDone{true};
    std::atomic<bool> m_bViewerStarted{false};
    std::atomic<bool> m_bViewerDone{true};

    // Arrival-to-screen delays in 1 ms bins up to 2 s (UI thread, read
    // after the loop ended).
    static constexpr int kDelayBins = 2001;
    std::array<uint32_t, kDelayBins> m_aunDelay{};
    uint32_t m_unDelayMaxMs = 0;

    friend int RunTcpMirrorViewer(CTcpMirror::Impl& mirror, CTcpChunkRing& ring);
};

// The viewer: opens the byte stream, decodes it and queues its pictures
// until the input ends or is aborted. Returns the last FFmpeg result.
int RunTcpMirrorViewer(CTcpMirror::Impl& mirror, CTcpChunkRing& ring);

// The size a new viewer window takes for a w x h stream under a height limit:
// the stream's own size, or scaled down to the limit's height.
void KvTcpMirrorWindowSize(int streamWidth, int streamHeight, int heightLimit, int* width, int* height);

// The window (UI thread only).
class CTcpMirrorWindow : public IUiWindow {
public:
    CTcpMirrorWindow(CTcpMirror::Impl& owner, CUiLoop& loop, CMirrorPictureQueue& queue);
    ~CTcpMirrorWindow() override;
    bool Create(int streamWidth, int streamHeight);
    uint32_t WindowId() const override { return m_unId; }
    void OnSdlEvent(const SDL_Event& event) override;

private:
    enum class Mode { Normal, Maximized, Fullscreen };
    void OnPicturesQueued();
    void ResizeToStream();
    void ReadSize();
    void Draw();
    void MakeCaption();

    CTcpMirror::Impl& m_owner;
    CUiLoop& m_loop;
    CMirrorPictureQueue& m_queue;
    SDL_Window* m_pWindow = nullptr;
    SDL_Renderer* m_pRenderer = nullptr;
    SDL_Texture* m_pPicture = nullptr;
    SDL_Texture* m_pCaption = nullptr;
    bool m_bTtf = false;
    bool m_bRaisedWithPicture = false;
    uint32_t m_unId = 0;
    int m_nWake = -1;
    bool m_bRegistered = false;
    Mode m_mode = Mode::Normal;
    Mode m_previous = Mode::Normal;
    int m_nHeightLimit = 0;
    int m_nStreamWidth = 0, m_nStreamHeight = 0;    // size of the picture in the texture
    int m_nTextureWidth = 0, m_nTextureHeight = 0;
    int m_nWindowWidth = 0, m_nWindowHeight = 0;    // as last read
    int m_nSetWidth = 0, m_nSetHeight = 0;          // as we last set or read it after a resize
};

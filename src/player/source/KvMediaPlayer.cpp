/*
 * Implements the media player. Impl owns one SDL window, renderer and textures on the UI thread,
 * plus one CPlaybackSession per push. Open builds a session whose callbacks carry a sequence id.
 * onInputOpen posts Attach, which shows the window. onOpened reports the position and "PLAYING".
 * onEnded posts EndById to the UI thread. The loop's wake slot runs OnRefresh, which lets the
 * session call Display to draw the picture, spectrum or waveform, then the caption. m_endLock
 * serialises opens and ends, and m_sessionLock guards the current session, its id and the start
 * figures. m_pShown is the UI thread's own view and can lag behind the current session. Posted
 * work holds only weak pointers, so it does nothing once the Impl is gone.
 */
#include "KvMediaPlayer.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "CaptionFont.h"
#include "KvLog.h"
#include "PlaybackSession.h"
#include "PlayerRules.h"
#include "PresentLayout.h"
#include "RenderActionHandle.h"
#include "qirarender.h"

using kvplayer::CPlaybackSession;
using kvplayer::QueuedFrame;
using kvplayer::ShowMode;

namespace {

constexpr const char* kWindowTitle = "Brisval投屏";
constexpr int kSpectrumSize = 512;             // samples per transform
constexpr int kSpectrumBars = 64;
// A second left click within this many milliseconds of the previous one toggles full screen.
constexpr uint32_t kDoubleClickMs = 500;
constexpr int64_t kCursorHideUs = 1000000;
// A shown window still without a picture after this is drawn black.
constexpr int64_t kBlankAfterUs = 100000;
// Every player starts at this volume, not muted.
constexpr int kStartVolumePercent = 100;
// Subtitle planes larger than this are not drawn (bad input).
constexpr int kMaxSubtitleSide = 8192;

// Monotonic microseconds from FFmpeg. The session receives this as its clock, and every start
// figure and probe time uses it.
int64_t MonotonicUs() { return av_gettime_relative(); }

// Each overload frees one SDL or SDL_ttf type with its matching call, so SdlPtr works for all of
// them.
struct SdlDeleter {
    void operator()(SDL_Window* p) const { SDL_DestroyWindow(p); }
    void operator()(SDL_Renderer* p) const { SDL_DestroyRenderer(p); }
    void operator()(SDL_Texture* p) const { SDL_DestroyTexture(p); }
    void operator()(SDL_Surface* p) const { SDL_FreeSurface(p); }
    void operator()(TTF_Font* p) const { TTF_CloseFont(p); }
};
template <class T>
using SdlPtr = std::unique_ptr<T, SdlDeleter>;

// Transport state goes out with a change event, while position, mute and volume are only stored in
// the table (last argument 0). Numbers are written as decimal text.
class CRendererReports final : public IKvPlayerReports {
public:
    void TransportState(const char* state) override {
        DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, state);
    }
    void Position(const char* position, const char* duration) override {
        DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, AVT_RELATIVE_TIME_POSITION, position, 0);
        DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, AVT_CURRENT_TRACK_DURATION, duration, 0);
    }
    void Mute(int muted) override {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", muted);
        DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_MUTE, text, 0);
    }
    void Volume(int percent) override {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", percent);
        DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, text, 0);
    }
};

// In-place radix-2 transform of kSpectrumSize points.
void Transform(std::complex<float>* a) {
    const int n = kSpectrumSize;
    // Bit-reversal reordering for 512 points. For i = 1, j becomes 256, so a[1] and a[256] swap;
    // the i < j test swaps each pair only once.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Butterfly passes with the span doubling from 2 to 512. w is e^(-2πi/len), and wn steps
    // through its powers within each block.
    for (int len = 2; len <= n; len <<= 1) {
        const float angle = -2.0f * static_cast<float>(M_PI) / static_cast<float>(len);
        const std::complex<float> w(std::cos(angle), std::sin(angle));
        for (int i = 0; i < n; i += len) {
            std::complex<float> wn(1.0f, 0.0f);
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<float> u = a[i + k];
                const std::complex<float> v = a[i + k + len / 2] * wn;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wn *= w;
            }
        }
    }
}

}  // namespace

IKvPlayerReports& KvRendererPlayerReports() {
    // A function-local static: one table writer for the whole process, built on first use.
    static CRendererReports reports;
    return reports;
}

class CKvMediaPlayer::Impl : public IUiWindow, public std::enable_shared_from_this<CKvMediaPlayer::Impl> {
public:
    // Options are settled once. A null sink means the renderer's table. The environment variable
    // is read only when no device was given. The probe is null unless its variable names a file
    // that opens.
    Impl(CUiLoop& loop, Options options) : m_loop(loop), m_options(std::move(options)) {
        m_pReports = m_options.reports ? m_options.reports : &KvRendererPlayerReports();
        if (m_options.audioDevice.empty()) {
            const char* device = std::getenv("KV_PLAYER_AUDIO_DEVICE");
            if (device && *device) m_options.audioDevice = device;
        }
        m_pProbe = kvplayer::CAvProbe::FromEnvironment();
    }
    ~Impl() override;

    bool Create();
    void Destroy();

    // Any thread.
    std::shared_ptr<CPlaybackSession> Current() const {
        // Returns a copy of the pointer made under the lock, so the caller keeps the session alive
        // even if another thread ends it at the same moment.
        std::lock_guard<std::mutex> lock(m_sessionLock);
        return m_pSession;
    }
    void Open(std::string_view url);
    void OnInputOpen(uint64_t id);  // the session's read thread
    void OnOpened(uint64_t id);     // the session's read thread
    void EndById(uint64_t id);   // UI thread
    // Ends `which` (null: whatever runs). Not on the session's own threads.
    void End(const std::shared_ptr<CPlaybackSession>& which);
    void ReportVolume();
    IKvPlayerReports& Reports() { return *m_pReports; }
    StartFigures Figures() const {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        return m_figures;
    }

    // UI thread.
    uint32_t WindowId() const override { return m_unWindowId; }
    void OnSdlEvent(const SDL_Event& event) override;

private:
    void Attach(const std::shared_ptr<CPlaybackSession>& session);
    void Detach(const std::shared_ptr<CPlaybackSession>& session);
    void OnRefresh();
    void Display();
    bool MakeWindow();
    void DestroyWindow();
    void ShowWindow();
    void HideWindow();
    void MakeCaption();
    bool Upload(QueuedFrame& vp);
    void DrawPicture();
    bool UploadSubtitle(const QueuedFrame& sp, int width, int height);
    void DrawSubtitle(const QueuedFrame& vp, const SDL_Rect& area);
    void DrawSpectrum();
    void DrawWaveform();
    void ToggleFullScreen();
    void NoteFirstPicture();
    void ProbePicture(const QueuedFrame& vp);
    void TogglePauseReported(CPlaybackSession& s);

    CUiLoop& m_loop;
    Options m_options;
    IKvPlayerReports* m_pReports = nullptr;
    std::shared_ptr<kvplayer::CAvProbe> m_pProbe;  // null unless measuring the A/V offset

    std::mutex m_endLock;              // one open or end at a time
    mutable std::mutex m_sessionLock;  // guards m_pSession and m_figures
    std::shared_ptr<CPlaybackSession> m_pSession;
    int64_t m_llOpenUs = 0;  // guarded by m_sessionLock
    uint64_t m_ullSessionId = 0;  // guarded by m_sessionLock
    // Incremented for each Open, so the first session is 1 and never matches the initial
    // m_ullSessionId of 0. Callbacks carrying an older id are dropped.
    std::atomic<uint64_t> m_ullNextId{0};
    StartFigures m_figures;  // guarded by m_sessionLock

    // UI thread.
    int m_nWake = -1;
    bool m_bAudioInit = false;
    // Set by Attach and cleared by Detach on the UI thread. It can still hold a session that has
    // already left m_pSession until the posted Detach runs.
    std::shared_ptr<CPlaybackSession> m_pShown;  // the session the window shows
    SdlPtr<SDL_Window> m_pWindow;
    SdlPtr<SDL_Renderer> m_pRenderer;
    SdlPtr<SDL_Texture> m_pCaption;
    SdlPtr<SDL_Texture> m_pTexture;
    Uint32 m_unTextureFormat = 0;
    int m_nTextureW = 0, m_nTextureH = 0;
    // The subtitle plane: the due subtitle's rectangles on a transparent
    // ARGB texture of the subtitle's own size, stretched over the picture.
    SdlPtr<SDL_Texture> m_pSubTexture;
    int m_nSubTextureW = 0, m_nSubTextureH = 0;
    bool m_bSubPlaneReady = false;  // the plane holds the subtitle uploaded last
    SwsContext* m_pSws = nullptr;
    bool m_bTtfInit = false;
    bool m_bVisible = false;
    bool m_bCursorHidden = false;
    int64_t m_llCursorShownUs = 0;
    bool m_bRegistered = false;
    uint32_t m_unWindowId = 0;
    // Starts true to match the full-screen flag the window is made with.
    bool m_bFullScreen = true;  // carries over to the next player
    // The size the person last gave the window in windowed mode; ShowWindow reuses it for later
    // players.
    int m_nUserW = 0, m_nUserH = 0;
    int m_nWidth = 0, m_nHeight = 0;  // the picture area
    uint32_t m_unLastLeftClick = 0;
    bool m_bFirstPictureSeen = false;
    bool m_bBlankDrawn = false;  // the window was drawn black while waiting for its first picture
    int64_t m_llShownUs = 0;     // when the window was shown last
    bool m_bDrewPicture = false;  // the frame being drawn holds a picture or the spectrum
    // Offset probe: the picture uploaded by this draw and its brightness.
    bool m_bProbeNew = false;
    bool m_bProbeBright = false;
    double m_dProbePts = 0;
    std::complex<float> m_aSpectrum[kSpectrumSize];
    float m_aSamples[kSpectrumSize] = {};
    SDL_Point m_aWave[kSpectrumSize] = {};
};

// An Impl dropped without an explicit Destroy still ends its player and frees the window.
CKvMediaPlayer::Impl::~Impl() { Destroy(); }

bool CKvMediaPlayer::Impl::Create() {
    // Steps run in order: audio, wake slot, window. On failure, CKvMediaPlayer::Create calls
    // Destroy, which undoes only the steps that succeeded, because each undo step tests its own
    // flag or pointer.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        KVLOG_ERROR("player: SDL audio: %s", SDL_GetError());
        return false;
    }
    m_bAudioInit = true;
    // The wake callback holds a weak pointer, so a wake arriving after the Impl is gone does
    // nothing.
    std::weak_ptr<Impl> weak = weak_from_this();
    m_nWake = m_loop.AddWake([weak] {
        if (auto self = weak.lock()) self->OnRefresh();
    });
    if (m_nWake < 0) {
        KVLOG_ERROR("player: no free wake slot in the UI loop");
        return false;
    }
    return MakeWindow();
}

void CKvMediaPlayer::Impl::Destroy() {
    // The running session is closed first. m_pShown is detached separately because End only
    // detaches the session it ended, and an older shown session may still wait for its posted
    // Detach.
    End(nullptr);
    if (m_pShown) Detach(m_pShown);
    DestroyWindow();
    if (m_nWake >= 0) {
        m_loop.RemoveWake(m_nWake);
        m_nWake = -1;
    }
    if (m_bAudioInit) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_bAudioInit = false;
    }
}

void CKvMediaPlayer::Impl::Open(std::string_view url) {
    // Holding m_endLock means an open never interleaves with another open or with an end.
    std::lock_guard<std::mutex> endLock(m_endLock);
    if (Current()) {
        // The protocol stops a running player first; should one still run,
        // it ends here.
        std::shared_ptr<CPlaybackSession> old;
        {
            std::lock_guard<std::mutex> lock(m_sessionLock);
            old = std::move(m_pSession);
        }
        // The old session is closed and "STOPPED" reported on this thread. Its Detach touches the
        // window, so it is posted to the UI thread.
        old->Close();
        m_pReports->TransportState("STOPPED");
        std::weak_ptr<Impl> weak = weak_from_this();
        m_loop.Post([weak, old] {
            if (auto self = weak.lock()) self->Detach(old);
        });
    }
    kvplayer::SessionConfig cfg;
    // Only the first 2047 characters of the URL are used.
    cfg.url = std::string(url.substr(0, 2047));
    cfg.isMedia = PushedItemIsMedia() != 0;
    cfg.audioDevice = m_options.audioDevice;
    bool clamped = false;
    // Starting at 100 percent gives 100 x 128 / 100 = 128, the player's full volume.
    cfg.startVolume = KvPlayerStartVolume(kStartVolumePercent, &clamped);
    if (clamped) KVLOG_WARN("player: start-up volume %d is outside 0..100", kStartVolumePercent);
    cfg.now = &MonotonicUs;
    cfg.reports = m_pReports;
    cfg.probe = m_pProbe;
    const uint64_t id = ++m_ullNextId;
    std::weak_ptr<Impl> weak = weak_from_this();
    cfg.onInputOpen = [weak, id] {
        if (auto self = weak.lock()) self->OnInputOpen(id);
    };
    cfg.onOpened = [weak, id] {
        if (auto self = weak.lock()) self->OnOpened(id);
    };
    // The id check in EndById makes an end posted by a session that has since been replaced do
    // nothing.
    cfg.onEnded = [weak, id] {
        // The session's own thread cannot end it: the UI thread does.
        if (auto self = weak.lock()) {
            self->m_loop.Post([weak, id] {
                if (auto me = weak.lock()) me->EndById(id);
            });
        }
    };
    // The tick captures only the loop and the slot number, not the Impl. The slot's own callback
    // goes through the weak pointer.
    CUiLoop* loop = &m_loop;
    const int wake = m_nWake;
    cfg.onTick = [loop, wake] { loop->Wake(wake); };
    auto session = std::make_shared<CPlaybackSession>(std::move(cfg));
    {
        // The session and its id are published before Start, so callbacks from its threads find
        // their id current. The figures go back to -1 and the open time is set here.
        std::lock_guard<std::mutex> lock(m_sessionLock);
        m_pSession = session;
        m_ullSessionId = id;
        m_llOpenUs = MonotonicUs();
        m_figures = StartFigures{};
    }
    if (m_pProbe) m_pProbe->Note("push", MonotonicUs(), 0);
    // When Start fails, the session is withdrawn, closed and reported "STOPPED" under m_endLock,
    // so no end runs in between.
    if (!session->Start()) {
        {
            std::lock_guard<std::mutex> lock(m_sessionLock);
            m_pSession.reset();
        }
        session->Close();
        m_pReports->TransportState("STOPPED");
    }
}

void CKvMediaPlayer::Impl::OnOpened(uint64_t id) {
    std::shared_ptr<CPlaybackSession> session;
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        if (id != m_ullSessionId || !m_pSession) return;
        session = m_pSession;
        // For example, an open at 1,000,000 µs and a call at 1,350,000 µs give 350,000 µs, logged
        // as 350.0 ms. The probe receives the absolute time, the open time plus this figure.
        m_figures.playingUs = MonotonicUs() - m_llOpenUs;
        if (m_pProbe) m_pProbe->Note("playing", m_llOpenUs + m_figures.playingUs, 0);
        KVLOG_INFO("player: playing %.1f ms after the push", static_cast<double>(m_figures.playingUs) / 1000.0);
    }
    // The new track starts at zero: a controller asking right after
    // "PLAYING" must not see the previous player's position.
    std::array<char, 32> duration{};
    // An unknown duration is reported as "00:00:00".
    KvPlayerFormatDuration(session->DurationUs(), duration);
    // The position is stored before "PLAYING" is sent, so a controller reacting to the event
    // already reads the new track's zero.
    m_pReports->Position("00:00:00", duration.data());
    m_pReports->TransportState("PLAYING");
}

// The window opens as soon as the input answers: showing a full-screen
// window waits for the window manager (up to 100 ms without one), which so
// overlaps finding the streams and decoding the first picture instead of
// delaying them. URLs that cannot be opened show nothing.
void CKvMediaPlayer::Impl::OnInputOpen(uint64_t id) {
    std::shared_ptr<CPlaybackSession> session;
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        // A callback from a session replaced in the meantime is dropped.
        if (id != m_ullSessionId || !m_pSession) return;
        session = m_pSession;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // The window belongs to the UI thread, so attaching is posted there.
    m_loop.Post([weak, session] {
        if (auto self = weak.lock()) self->Attach(session);
    });
}

void CKvMediaPlayer::Impl::EndById(uint64_t id) {
    std::shared_ptr<CPlaybackSession> session;
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        // Only the current id ends anything. The session can already be null when a stop came
        // first.
        if (id != m_ullSessionId) return;
        session = m_pSession;
    }
    if (session) End(session);
}

void CKvMediaPlayer::Impl::End(const std::shared_ptr<CPlaybackSession>& which) {
    std::lock_guard<std::mutex> endLock(m_endLock);
    std::shared_ptr<CPlaybackSession> session;
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        // A given session that is no longer current has ended or been replaced, so nothing is
        // closed or reported.
        if (which && m_pSession != which) return;  // ended already
        session = std::move(m_pSession);
    }
    if (session) session->Close();
    // "STOPPED" is reported even when nothing was running, for example on PlayerStop with no
    // player.
    m_pReports->TransportState("STOPPED");
    if (!session) return;
    // Detach draws on the window, so it runs here only on the UI thread and is posted from any
    // other thread.
    if (m_loop.IsUiThread()) {
        Detach(session);
    } else {
        std::weak_ptr<Impl> weak = weak_from_this();
        m_loop.Post([weak, session] {
            if (auto self = weak.lock()) self->Detach(session);
        });
    }
}

void CKvMediaPlayer::Impl::ReportVolume() {
    const auto session = Current();
    // Without an opened session the volume reads 100. Otherwise the player volume converts back to
    // percent: 128 gives 100, and 96 gives 75.
    m_pReports->Volume(session && session->Opened() ? KvPlayerPercentFromVolume(session->Volume()) : 100);
}

// ---- The window (UI thread) -------------------------------------------------

void CKvMediaPlayer::Impl::Attach(const std::shared_ptr<CPlaybackSession>& session) {
    // A session closed before this posted call ran is never shown.
    if (session->Closed()) return;
    // Detaching the previous session hides the window, so ShowWindow below shows it again for this
    // session.
    if (m_pShown && m_pShown != session) Detach(m_pShown);
    m_pShown = session;
    m_bFirstPictureSeen = false;
    m_bBlankDrawn = false;
    // The first picture is usually ready once the window is shown and is its
    // first drawing; a window still without one after kBlankAfterUs is
    // drawn black with the caption.
    if (!m_pWindow) {
        End(session);
        return;
    }
    if (!m_bVisible) ShowWindow();
    // Forcing a refresh and running it at once draws the new session without waiting for its next
    // tick.
    session->ForceRefresh();
    OnRefresh();
}

void CKvMediaPlayer::Impl::Detach(const std::shared_ptr<CPlaybackSession>& session) {
    if (m_pShown != session) return;
    m_pShown.reset();
    HideWindow();
}

void CKvMediaPlayer::Impl::OnRefresh() {
    // A local reference: the refresh may end the player and close the window.
    const auto session = m_pShown;
    if (!session) return;
    // The mouse pointer hides over the playing window after a second still.
    if (m_bVisible && !m_bCursorHidden && MonotonicUs() - m_llCursorShownUs > kCursorHideUs) {
        SDL_ShowCursor(SDL_DISABLE);
        m_bCursorHidden = true;
    }
    // Display is handed to the session's Refresh as its drawing callback, so the session chooses
    // when a frame is drawn.
    session->Refresh([this] { Display(); });
    // Drawn once per attach. With no picture yet, DrawPicture draws nothing, so the window shows
    // black with the caption.
    if (m_bVisible && !m_bFirstPictureSeen && !m_bBlankDrawn && MonotonicUs() - m_llShownUs > kBlankAfterUs) {
        m_bBlankDrawn = true;
        Display();
    }
}

// The window is made once, hidden, and shown for each player: making a
// window and its renderer costs hundreds of milliseconds on some machines,
// which a push should not wait for. A person sees the same: the window
// appears when the pushed URL answers and goes away when the player ends.
bool CKvMediaPlayer::Impl::MakeWindow() {
    // 640 by 480 is used only when the desktop mode cannot be read.
    int w = 640, h = 480;
    SDL_DisplayMode desktop{};
    if (SDL_GetDesktopDisplayMode(0, &desktop) == 0) {
        // Full screen at the desktop's size: without a window manager nobody
        // else would resize it.
        w = desktop.w;
        h = desktop.h;
    }
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_FULLSCREEN_DESKTOP;
    m_pWindow.reset(SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags));
    // The hint is set before the renderer and textures are made, so pictures are scaled with
    // linear filtering.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    if (m_pWindow) {
        // A hardware renderer is tried first, then any renderer SDL offers (flags 0).
        m_pRenderer.reset(SDL_CreateRenderer(m_pWindow.get(), -1, SDL_RENDERER_ACCELERATED));
        if (!m_pRenderer) {
            KVLOG_WARN("Failed to initialize a hardware accelerated renderer: %s\n", SDL_GetError());
            m_pRenderer.reset(SDL_CreateRenderer(m_pWindow.get(), -1, 0));
        }
    }
    if (!m_pWindow || !m_pRenderer) {
        KVLOG_ERROR("SDL: could not set video mode - exiting\n");
        m_pRenderer.reset();
        m_pWindow.reset();
        return false;
    }
    m_unWindowId = SDL_GetWindowID(m_pWindow.get());
    // m_bRegistered records whether DestroyWindow must unregister the window from the loop.
    m_bRegistered = m_loop.Register(this);
    MakeCaption();
    // One draw while hidden readies the renderer's drawing path.
    SDL_SetRenderDrawColor(m_pRenderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(m_pRenderer.get());
    // The caption here fills the whole window; Display later places it with KvCaptionRect.
    if (m_pCaption) SDL_RenderCopy(m_pRenderer.get(), m_pCaption.get(), nullptr, nullptr);
    SDL_RenderPresent(m_pRenderer.get());
    return true;
}

void CKvMediaPlayer::Impl::ShowWindow() {
    // In windowed mode the size is the person's last one, else the video's default size, else 640
    // by 480. m_pShown is always set by the time this runs.
    if (!m_bFullScreen) {
        const bool video = m_pShown->HasVideo();
        const int w = m_nUserW > 0 ? m_nUserW : (video ? m_pShown->DefaultWidth() : 640);
        const int h = m_nUserH > 0 ? m_nUserH : (video ? m_pShown->DefaultHeight() : 480);
        SDL_SetWindowSize(m_pWindow.get(), w, h);
    }
    SDL_ShowWindow(m_pWindow.get());
    // The picture area is read back from the window, because in full screen the desktop decides
    // its size.
    SDL_GetWindowSize(m_pWindow.get(), &m_nWidth, &m_nHeight);
    m_llShownUs = MonotonicUs();
    if (m_pProbe) m_pProbe->Note("window-shown", m_llShownUs, 0);
    m_bVisible = true;
}

void CKvMediaPlayer::Impl::HideWindow() {
    if (!m_pWindow || !m_bVisible) return;
    // Black first, so that the next player does not flash this one's last
    // picture.
    SDL_SetRenderDrawColor(m_pRenderer.get(), 0, 0, 0, 255);
    SDL_RenderClear(m_pRenderer.get());
    SDL_RenderPresent(m_pRenderer.get());
    SDL_HideWindow(m_pWindow.get());
    m_bVisible = false;
    // Hiding restores a hidden pointer, so it is visible outside the player.
    if (m_bCursorHidden) SDL_ShowCursor(SDL_ENABLE);
    m_bCursorHidden = false;
}

void CKvMediaPlayer::Impl::DestroyWindow() {
    // Unregistering comes first so no events reach a window being freed. Textures go before the
    // renderer that made them, and the renderer before its window.
    if (m_bRegistered) m_loop.Unregister(this);
    m_bRegistered = false;
    m_unWindowId = 0;
    m_bVisible = false;
    m_pTexture.reset();
    m_nTextureW = m_nTextureH = 0;
    m_pSubTexture.reset();
    m_nSubTextureW = m_nSubTextureH = 0;
    m_bSubPlaneReady = false;
    m_pCaption.reset();
    m_pRenderer.reset();
    m_pWindow.reset();
    sws_freeContext(m_pSws);
    m_pSws = nullptr;
    // TTF_Quit runs only when this Impl's TTF_Init succeeded.
    if (m_bTtfInit) TTF_Quit();
    m_bTtfInit = false;
}

void CKvMediaPlayer::Impl::MakeCaption() {
    // Each caption failure is logged and skipped. m_pCaption stays null, and drawing then leaves
    // the caption out.
    if (TTF_Init() == -1) {
        KVLOG_INFO("SDL_ttf: TTF_Init fail!\n");
        return;
    }
    m_bTtfInit = true;
    SdlPtr<TTF_Font> font(KvOpenCaptionFont());
    if (!font) {
        KVLOG_INFO("SDL_ttf: TTF_OpenFont fail!\n");
        return;
    }
    SdlPtr<SDL_Surface> text(TTF_RenderUTF8_Solid(font.get(), KV_CAPTION_TEXT, SDL_Color{255, 255, 255, 255}));
    if (!text) {
        KVLOG_INFO("SDL_ttf: TTF_RenderText_Blended fail!\n");
        return;
    }
    m_pCaption.reset(SDL_CreateTextureFromSurface(m_pRenderer.get(), text.get()));
    if (!m_pCaption) KVLOG_INFO("SDL_ttf: SDL_CreateTextureFromSurface fail!\n");
}

bool CKvMediaPlayer::Impl::Upload(QueuedFrame& vp) {
    AVFrame* f = vp.frame;
    // YUV 4:2:0 frames go straight into an IYUV texture. Any other format is converted to BGRA,
    // whose bytes B, G, R, A are SDL's ARGB8888 read as little-endian words.
    const bool yuv = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    const Uint32 format = yuv ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_ARGB8888;
    // The texture is remade only when the format or size changes, for example on a stream
    // switching from 1280x720 to 1920x1080.
    if (!m_pTexture || m_unTextureFormat != format || m_nTextureW != f->width || m_nTextureH != f->height) {
        m_pTexture.reset(SDL_CreateTexture(m_pRenderer.get(), format, SDL_TEXTUREACCESS_STREAMING, f->width,
                                           f->height));
        if (!m_pTexture) {
            KVLOG_WARN("player: cannot make a %dx%d texture: %s", f->width, f->height, SDL_GetError());
            // The sizes are cleared so the next frame tries to make the texture again.
            m_nTextureW = m_nTextureH = 0;
            return false;
        }
        m_unTextureFormat = format;
        m_nTextureW = f->width;
        m_nTextureH = f->height;
    }
    if (yuv) {
        if (f->linesize[0] < 0 || f->linesize[1] < 0 || f->linesize[2] < 0) {
            KVLOG_WARN("Negative linesize is not supported for YUV.\n");
            return false;
        }
        return SDL_UpdateYUVTexture(m_pTexture.get(), nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                    f->data[2], f->linesize[2]) == 0;
    }
    // The cached context is reused while the input size and format stay the same.
    m_pSws = sws_getCachedContext(m_pSws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                  f->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_pSws) {
        KVLOG_WARN("Cannot initialize the conversion context\n");
        return false;
    }
    void* pixels = nullptr;
    int pitch = 0;
    // On a failed lock the picture is not marked uploaded, so the next draw tries again.
    if (SDL_LockTexture(m_pTexture.get(), nullptr, &pixels, &pitch) != 0) return false;
    uint8_t* dst[4] = {static_cast<uint8_t*>(pixels), nullptr, nullptr, nullptr};
    int dstLines[4] = {pitch, 0, 0, 0};
    sws_scale(m_pSws, f->data, f->linesize, 0, f->height, dst, dstLines);
    SDL_UnlockTexture(m_pTexture.get());
    return true;
}

void CKvMediaPlayer::Impl::DrawPicture() {
    QueuedFrame* vp = m_pShown->ShownPicture();
    // With no usable picture nothing is drawn and m_bDrewPicture stays false, so no first picture
    // is noted.
    if (!vp || !vp->frame || vp->width <= 0 || vp->height <= 0) return;
    // Each queued picture is uploaded once. Redraws after an expose or resize reuse the texture.
    if (!vp->uploaded) {
        if (!Upload(*vp)) return;
        vp->uploaded = true;
        if (m_pProbe) ProbePicture(*vp);
    }
    int w = vp->width;
    // Display width follows the sample aspect ratio. For example, 720 wide with 16:11 gives
    // lround(1047.27) = 1047, then the picture is letterboxed into the window.
    if (vp->sar.num > 0 && vp->sar.den > 0) w = std::max(1, static_cast<int>(std::lround(w * av_q2d(vp->sar))));
    const KvRect r = KvLetterboxRect(static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight),
                                     static_cast<uint32_t>(w), static_cast<uint32_t>(vp->height));
    const SDL_Rect target{r.x, r.y, r.w, r.h};
    SDL_RenderCopy(m_pRenderer.get(), m_pTexture.get(), nullptr, &target);
    DrawSubtitle(*vp, target);
    m_bDrewPicture = true;
}

// Palette pictures (8-bit indexes, 32-bit ARGB palette) written into the
// plane, clipped to it; the rest of the plane is transparent. Rectangles
// that are not such pictures are left out and counted.
bool CKvMediaPlayer::Impl::UploadSubtitle(const QueuedFrame& sp, int width, int height) {
    if (!m_pSubTexture || m_nSubTextureW != width || m_nSubTextureH != height) {
        m_pSubTexture.reset(SDL_CreateTexture(m_pRenderer.get(), SDL_PIXELFORMAT_ARGB8888,
                                              SDL_TEXTUREACCESS_STREAMING, width, height));
        // The sizes are cleared before the new texture is made, so a failure leaves no stale size
        // behind.
        m_nSubTextureW = m_nSubTextureH = 0;
        if (!m_pSubTexture) {
            KVLOG_WARN("player: cannot make a %dx%d subtitle texture: %s", width, height, SDL_GetError());
            return false;
        }
        // Blending lets the plane's transparent pixels show the picture beneath.
        SDL_SetTextureBlendMode(m_pSubTexture.get(), SDL_BLENDMODE_BLEND);
        m_nSubTextureW = width;
        m_nSubTextureH = height;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_pSubTexture.get(), nullptr, &pixels, &pitch) != 0) return false;
    const KvArgbPlane plane{static_cast<uint8_t*>(pixels), pitch, width, height};
    // Each row is cleared by pitch, since a row can be longer than width x 4 bytes.
    for (int y = 0; y < height; ++y) std::memset(plane.pixels + static_cast<ptrdiff_t>(y) * pitch, 0, width * 4u);
    for (unsigned i = 0; i < sp.sub.num_rects; ++i) {
        const AVSubtitleRect* rect = sp.sub.rects[i];
        KvPalettePicture picture;  // empty unless the rectangle is a palette picture
        // Only bitmap rectangles with a palette of 1 to 256 entries fill the picture. Any other
        // rectangle leaves it empty, the write refuses it and the session counts it.
        if (rect && rect->type == SUBTITLE_BITMAP && rect->data[1] && rect->nb_colors > 0 && rect->nb_colors <= 256) {
            picture = {rect->data[0], rect->linesize[0], rect->x, rect->y, rect->w, rect->h,
                       {reinterpret_cast<const uint32_t*>(rect->data[1]), static_cast<size_t>(rect->nb_colors)}};
        }
        if (!KvPlayerWritePalettePicture(plane, picture)) m_pShown->NoteBadSubtitle();
    }
    SDL_UnlockTexture(m_pSubTexture.get());
    return true;
}

// The due subtitle over the picture: its plane (the subtitle's own size, or
// the picture's when it has none) stretched onto the picture's area.
void CKvMediaPlayer::Impl::DrawSubtitle(const QueuedFrame& vp, const SDL_Rect& area) {
    QueuedFrame* sp = m_pShown->DueSubtitle(vp.pts);
    if (!sp || sp->sub.num_rects == 0) return;
    if (!sp->uploaded) {
        // Tried once: a subtitle that cannot be drawn is not tried again.
        sp->uploaded = true;
        const int w = sp->width > 0 ? sp->width : vp.width;
        const int h = sp->height > 0 ? sp->height : vp.height;
        if (w <= 0 || h <= 0 || w > kMaxSubtitleSide || h > kMaxSubtitleSide) {
            m_pShown->NoteBadSubtitle();
            m_bSubPlaneReady = false;
            return;
        }
        // A failed upload clears the flag, so the previous subtitle's plane is not drawn in place
        // of this one.
        m_bSubPlaneReady = UploadSubtitle(*sp, w, h);
    }
    if (m_bSubPlaneReady) SDL_RenderCopy(m_pRenderer.get(), m_pSubTexture.get(), nullptr, &area);
}

void CKvMediaPlayer::Impl::DrawSpectrum() {
    m_pShown->CopyRecentSamples(m_aSamples, kSpectrumSize);
    for (int i = 0; i < kSpectrumSize; ++i) {
        // Hann window against leakage between bars.
        const float hann = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / (kSpectrumSize - 1));
        m_aSpectrum[i] = std::complex<float>(m_aSamples[i] * hann, 0.0f);
    }
    Transform(m_aSpectrum);
    const int bins = kSpectrumSize / 2;
    // 256 usable bins split into 64 bars of 4 bins each. At a width of 1920, a bar is 30 px with a
    // 1 px gap.
    const int perBar = bins / kSpectrumBars;
    const int barW = std::max(1, m_nWidth / kSpectrumBars);
    SDL_SetRenderDrawColor(m_pRenderer.get(), 255, 255, 255, 255);
    for (int b = 0; b < kSpectrumBars; ++b) {
        float peak = 0;
        for (int k = b * perBar; k < (b + 1) * perBar; ++k) peak = std::max(peak, std::abs(m_aSpectrum[k]));
        // 0 dB: a full-scale sine; the bars span 60 dB.
        const float db = 20.0f * std::log10(std::max(peak / (kSpectrumSize / 4.0f), 1e-6f));
        // -60 dB and below draw nothing, 0 dB fills the height, and -30 dB reaches half of it.
        const float level = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
        const int h = static_cast<int>(level * static_cast<float>(m_nHeight));
        if (h <= 0) continue;
        const SDL_Rect bar{b * barW, m_nHeight - h, std::max(1, barW - 1), h};
        SDL_RenderFillRect(m_pRenderer.get(), &bar);
    }
    m_bDrewPicture = true;
}

// The latest samples as one white line across the window: full scale
// reaches the top and bottom edges.
void CKvMediaPlayer::Impl::DrawWaveform() {
    m_pShown->CopyRecentSamples(m_aSamples, kSpectrumSize);
    const int mid = m_nHeight / 2;
    for (int i = 0; i < kSpectrumSize; ++i) {
        // Sample 0 sits at x = 0 and sample 511 at width - 1. A value of 1.0 maps to the top row,
        // and -1.0 is clamped to the bottom row.
        m_aWave[i].x = static_cast<int>(static_cast<int64_t>(i) * (m_nWidth - 1) / (kSpectrumSize - 1));
        m_aWave[i].y = std::clamp(mid - static_cast<int>(m_aSamples[i] * static_cast<float>(mid)), 0, m_nHeight - 1);
    }
    SDL_SetRenderDrawColor(m_pRenderer.get(), 255, 255, 255, 255);
    SDL_RenderDrawLines(m_pRenderer.get(), m_aWave, kSpectrumSize);
    m_bDrewPicture = true;
}

void CKvMediaPlayer::Impl::NoteFirstPicture() {
    // Set even when the shown session is no longer current, so the check is not repeated every
    // draw.
    m_bFirstPictureSeen = true;
    std::lock_guard<std::mutex> lock(m_sessionLock);
    // Figures are kept only for the current session, so they always describe the last push.
    if (m_pSession != m_pShown) return;
    // Measured when SDL_RenderPresent has returned with the first picture.
    m_figures.firstPictureUs = MonotonicUs() - m_llOpenUs;
    if (m_pProbe) m_pProbe->Note("first-picture", m_llOpenUs + m_figures.firstPictureUs, 0);
    KVLOG_INFO("player: first picture %.1f ms after the push", static_cast<double>(m_figures.firstPictureUs) / 1000.0);
}

void CKvMediaPlayer::Impl::Display() {
    if (!m_pShown) return;
    if (!m_pWindow) {
        // No window: the player cannot show anything and ends.
        const auto session = m_pShown;
        End(session);
        return;
    }
    // The window is shown here as well, in case a draw comes without a shown window.
    if (!m_bVisible) ShowWindow();
    SDL_Renderer* renderer = m_pRenderer.get();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    m_bDrewPicture = false;
    if (m_pShown->Mode() == ShowMode::kSpectrum) {
        DrawSpectrum();
    } else if (m_pShown->Mode() == ShowMode::kWaveform) {
        DrawWaveform();
    } else {
        DrawPicture();
    }
    if (m_pCaption) {
        SDL_DisplayMode screen{};
        if (SDL_GetDesktopDisplayMode(0, &screen) == 0) {
            // The caption is placed from the desktop's size, not the window's.
            const KvRect c = KvCaptionRect(static_cast<uint32_t>(screen.w), static_cast<uint32_t>(screen.h));
            const SDL_Rect caption{c.x, c.y, c.w, c.h};
            SDL_RenderCopy(renderer, m_pCaption.get(), nullptr, &caption);
        }
    }
    const int64_t presentUs = MonotonicUs();
    SDL_RenderPresent(renderer);
    const int64_t presentedUs = MonotonicUs();
    // The time spent in the present call goes to the session in seconds; for example, 16,700 µs is
    // passed as 0.0167.
    m_pShown->NotePresentTime(static_cast<double>(presentedUs - presentUs) / 1000000.0);
    if (m_bProbeNew) {
        m_bProbeNew = false;
        // m_bProbeNew is set only by ProbePicture, which runs only with a probe, so m_pProbe is
        // not null here.
        m_pProbe->Note("flash", presentedUs, m_dProbePts);
    }
    // A drawn spectrum or waveform also counts as the first picture.
    if (m_bDrewPicture && !m_bFirstPictureSeen) NoteFirstPicture();
}

// A new picture counts as a flash when it is bright and the one before was
// not; the time is taken once it has been presented.
void CKvMediaPlayer::Impl::ProbePicture(const QueuedFrame& vp) {
    const AVFrame* f = vp.frame;
    const bool yuv = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    // Only YUV 4:2:0 pictures are measured; other formats never count as a flash.
    if (!yuv) return;
    const bool bright = kvplayer::KvPlaneMean(f->data[0], f->linesize[0], f->width, f->height) > 128;
    // Only a change from dark to bright is a flash, so a run of bright pictures notes one flash.
    m_bProbeNew = bright && !m_bProbeBright;
    m_bProbeBright = bright;
    m_dProbePts = vp.pts;
}

void CKvMediaPlayer::Impl::ToggleFullScreen() {
    m_bFullScreen = !m_bFullScreen;
    // The new mode stays in m_bFullScreen, so the next player opens in it.
    SDL_SetWindowFullscreen(m_pWindow.get(), m_bFullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    if (m_pShown) m_pShown->ForceRefresh();
}

void CKvMediaPlayer::Impl::TogglePauseReported(CPlaybackSession& s) {
    // TogglePause returns the new paused state, which is reported as is.
    const bool paused = s.TogglePause();
    m_pReports->TransportState(paused ? "PAUSED_PLAYBACK" : "PLAYING");
}

void CKvMediaPlayer::Impl::OnSdlEvent(const SDL_Event& event) {
    // A local reference, because End clears m_pShown through Detach.
    const auto session = m_pShown;
    if (!session) return;
    if (event.type == SDL_MOUSEMOTION || event.type == SDL_MOUSEBUTTONDOWN) {
        if (m_bCursorHidden) SDL_ShowCursor(SDL_ENABLE);
        m_bCursorHidden = false;
        m_llCursorShownUs = MonotonicUs();
    }
    switch (event.type) {
        case SDL_KEYDOWN:
            switch (event.key.keysym.sym) {
                case SDLK_ESCAPE:
                case SDLK_q:
                    // The handler returns at once because the session has ended.
                    End(session);
                    return;
                case SDLK_f:
                    ToggleFullScreen();
                    break;
                case SDLK_p:
                case SDLK_SPACE:
                    TogglePauseReported(*session);
                    break;
                case SDLK_m:
                    m_pReports->Mute(session->ToggleMute());
                    break;
                case SDLK_s: {
                    // The step ends paused: a playing player reports so.
                    const bool wasPaused = session->IsPaused();
                    // "PAUSED_PLAYBACK" is reported only when the step worked and the player had
                    // been playing.
                    if (session->StepFrame() && !wasPaused) m_pReports->TransportState("PAUSED_PLAYBACK");
                    break;
                }
                case SDLK_w:
                    session->CycleShowMode();
                    break;
                case SDLK_a:
                    session->CycleStreams(CPlaybackSession::kCycleAudio);
                    break;
                case SDLK_v:
                    session->CycleStreams(CPlaybackSession::kCycleVideo);
                    break;
                case SDLK_c:
                    session->CycleStreams(CPlaybackSession::kCycleVideo | CPlaybackSession::kCycleAudio |
                                          CPlaybackSession::kCycleSubtitle);
                    break;
                case SDLK_t:
                    session->CycleStreams(CPlaybackSession::kCycleSubtitle);
                    break;
                case SDLK_KP_MULTIPLY:
                case SDLK_0:
                    session->StepVolume(+1);
                    break;
                case SDLK_KP_DIVIDE:
                case SDLK_9:
                    session->StepVolume(-1);
                    break;
                case SDLK_RIGHT: session->SeekRelative(10); break;
                case SDLK_LEFT: session->SeekRelative(-10); break;
                case SDLK_UP: session->SeekRelative(60); break;
                case SDLK_DOWN: session->SeekRelative(-60); break;
                case SDLK_PAGEUP: session->SeekChapter(1); break;
                case SDLK_PAGEDOWN: session->SeekChapter(-1); break;
                default:
                    break;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (event.button.button == SDL_BUTTON_LEFT) {
                // SDL timestamps are in milliseconds. Resetting to 0 keeps a third quick click
                // from counting as a second double click.
                if (event.button.timestamp - m_unLastLeftClick <= kDoubleClickMs) {
                    ToggleFullScreen();
                    m_unLastLeftClick = 0;
                } else {
                    m_unLastLeftClick = event.button.timestamp;
                }
            } else if (event.button.button == SDL_BUTTON_RIGHT && m_nWidth > 0) {
                // The click's share of the width becomes the seek fraction; x = 480 in a 1920-wide
                // window seeks to 0.25.
                session->SeekFraction(static_cast<double>(event.button.x) / m_nWidth);
            }
            break;
        case SDL_MOUSEMOTION:
            // Dragging with the right button held keeps seeking to the pointer's position.
            if ((event.motion.state & SDL_BUTTON_RMASK) && m_nWidth > 0)
                session->SeekFraction(static_cast<double>(event.motion.x) / m_nWidth);
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    SDL_GetWindowSize(m_pWindow.get(), &m_nWidth, &m_nHeight);
                    // Only windowed sizes are remembered; full-screen sizes would otherwise
                    // replace the person's window size.
                    if (!m_bFullScreen) {
                        m_nUserW = m_nWidth;
                        m_nUserH = m_nHeight;
                    }
                    session->ForceRefresh();
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                    session->ForceRefresh();
                    break;
                case SDL_WINDOWEVENT_CLOSE:
                    End(session);
                    return;
                default:
                    break;
            }
            break;
        default:
            break;
    }
}

// ---- CKvMediaPlayer ----------------------------------------------------------

CKvMediaPlayer::CKvMediaPlayer() = default;

CKvMediaPlayer::~CKvMediaPlayer() = default;

bool CKvMediaPlayer::Create(CUiLoop& loop, Options options) {
    // A second Create while an Impl exists fails. A failed Impl is destroyed before it is dropped.
    if (m_pImpl) return false;
    // make_shared is needed because the Impl takes weak pointers to itself for its callbacks.
    auto impl = std::make_shared<Impl>(loop, std::move(options));
    if (!impl->Create()) {
        impl->Destroy();
        return false;
    }
    m_pImpl = std::move(impl);
    return true;
}

void CKvMediaPlayer::Destroy() {
    if (!m_pImpl) return;
    m_pImpl->Destroy();
    m_pImpl.reset();
}

CKvMediaPlayer::StartFigures CKvMediaPlayer::LastStartFigures() const {
    return m_pImpl ? m_pImpl->Figures() : StartFigures{};
}

bool CKvMediaPlayer::HasCurrentPlayer() const {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    // True only once the streams are open, whereas IsRunning is true from Open onward.
    return s && s->Opened();
}

bool CKvMediaPlayer::IsPaused() const {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    return s && s->IsPaused();
}

bool CKvMediaPlayer::IsRunning() const { return m_pImpl && m_pImpl->Current() != nullptr; }

void CKvMediaPlayer::PlayerOpenUrl(std::string_view url) {
    // An empty URL is ignored, and nothing is reported for it.
    if (m_pImpl && !url.empty()) m_pImpl->Open(url);
}

void CKvMediaPlayer::PlayerStop() {
    // End(nullptr) ends whatever session runs and reports "STOPPED" even when none does.
    if (m_pImpl) m_pImpl->End(nullptr);
}

void CKvMediaPlayer::PlayerTogglePause() {
    if (!m_pImpl) return;
    const auto s = m_pImpl->Current();
    // A pause before the streams are open is ignored and not reported.
    if (!s || !s->Opened()) return;
    const bool paused = s->TogglePause();
    m_pImpl->Reports().TransportState(paused ? "PAUSED_PLAYBACK" : "PLAYING");
}

void CKvMediaPlayer::PlayerSeekSeconds(int64_t seconds) {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    // Unlike the volume and mute calls, seeking does not wait for the streams to be open.
    if (s) s->SeekSeconds(seconds);
}

void CKvMediaPlayer::PlayerToggleMute() {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    if (s && s->Opened()) m_pImpl->Reports().Mute(s->ToggleMute());
}

void CKvMediaPlayer::PlayerReportMute() {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    if (s && s->Opened()) m_pImpl->Reports().Mute(s->Muted());
}

void CKvMediaPlayer::PlayerSetVolume(int percent) {
    const auto s = m_pImpl ? m_pImpl->Current() : nullptr;
    // Percent is converted to the 0..128 scale; for example, 50 becomes 64.
    if (s && s->Opened()) s->SetVolume(KvPlayerVolumeFromPercent(percent));
}

void CKvMediaPlayer::PlayerReportVolume() {
    if (m_pImpl) {
        m_pImpl->ReportVolume();
    } else {
        // With no Impl, 100 is written straight to the renderer's table rather than to any test
        // sink.
        KvRendererPlayerReports().Volume(100);
    }
}

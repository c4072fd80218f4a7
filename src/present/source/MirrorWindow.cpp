/*
 * Full-screen SDL window that shows the newest mirrored picture letterboxed in black, with a
 * caption in the corner. Impl owns every SDL object: Create makes the window, renderer and
 * caption, joins the CUiLoop for window events and adds a wake that the picture queue fires. Each
 * wake takes the newest pack, uploads it into an IYUV texture, draws and records the delay from
 * queuing to drawing. The outer Show, Hide and BeginSession touch no SDL object themselves; they
 * post lambdas holding a weak_ptr to Impl, so a post that runs after Destroy does nothing. A
 * session change in the queue makes the next Draw drop the picture of the ended session.
 */
#include "MirrorWindow.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <string>
#include <utility>

#include "CaptionFont.h"
#include "KvLog.h"
#include "MirrorPictureQueue.h"
#include "PresentLayout.h"
#include "UiLoop.h"

namespace {
constexpr const char* kWindowTitle = "brisval";
// Full screen on the desktop, hidden, resizable. No OpenGL flag: the
// renderer asks for what it needs and falls back to software where there is
// no OpenGL at all.
constexpr Uint32 kWindowFlags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE;

// One deleter type for every SDL handle, choosing the matching free function by overload, so
// SdlPtr<T> fits each of them.
struct SdlDeleter {
    void operator()(SDL_Window* p) const { SDL_DestroyWindow(p); }
    void operator()(SDL_Renderer* p) const { SDL_DestroyRenderer(p); }
    void operator()(SDL_Texture* p) const { SDL_DestroyTexture(p); }
    void operator()(SDL_Surface* p) const { SDL_FreeSurface(p); }
    void operator()(TTF_Font* p) const { TTF_CloseFont(p); }
};
template <class T>
using SdlPtr = std::unique_ptr<T, SdlDeleter>;

SDL_Rect ToSdl(const KvRect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }
}  // namespace

// The SDL side of the window; lives on the UI thread only.
class CMirrorWindow::Impl : public IUiWindow {
public:
    Impl(CMirrorWindow& owner, CUiLoop& loop, CMirrorPictureQueue& queue, std::function<void()> onStop)
        : m_owner(owner), m_loop(loop), m_queue(queue), m_onStop(std::move(onStop)) {}
    ~Impl() override;

    bool Create();
    uint32_t WindowId() const override { return m_unId; }
    void OnSdlEvent(const SDL_Event& event) override;
    void OnPicturesQueued();
    void Show();
    void Hide();
    void Draw();

private:
    void MakeCaption();
    // Drops the picture when its session has ended.
    void DropEndedSession();
    void DropPicture();
    bool Upload(const VideoPicturePack& pack);

    CMirrorWindow& m_owner;
    CUiLoop& m_loop;
    CMirrorPictureQueue& m_queue;
    std::function<void()> m_onStop;

    SdlPtr<SDL_Window> m_pWindow;
    SdlPtr<SDL_Renderer> m_pRenderer;
    SdlPtr<SDL_Texture> m_pCaption;
    SdlPtr<SDL_Texture> m_pPicture;  // follows the stream's size
    bool m_bTtfInit = false;
    uint32_t m_unId = 0;
    // Stays -1 until AddWake succeeds; the destructor clears the wake only when it was added.
    int m_nWakeId = -1;
    // Tells the destructor whether Unregister is owed, since Create can fail after Register.
    bool m_bRegistered = false;
    int m_nWindowWidth = 960;
    int m_nWindowHeight = 540;
    int m_nTextureWidth = 0;   // size of m_pPicture
    int m_nTextureHeight = 0;
    int m_nPictureWidth = 0;   // size of the picture in m_pPicture
    int m_nPictureHeight = 0;
    uint32_t m_unPictureSession = 0;  // the session of the picture in m_pPicture
    int m_nFailedWidth = 0;    // a size whose texture could not be made
    int m_nFailedHeight = 0;
};

// The queue forgets the wake before the slot is removed, so no picture fires a slot that is going
// away; the textures go before the renderer that made them, and all SDL objects go before
// TTF_Quit.
CMirrorWindow::Impl::~Impl() {
    if (m_nWakeId >= 0) {
        m_queue.SetPictureReadyWake(nullptr, -1);
        m_loop.RemoveWake(m_nWakeId);
    }
    if (m_bRegistered) m_loop.Unregister(this);
    m_pPicture.reset();
    m_pCaption.reset();
    m_pRenderer.reset();
    m_pWindow.reset();
    if (m_bTtfInit) TTF_Quit();
}

// The window takes the size of display 0's desktop mode, or 960x540 when that query fails. Any
// failure returns false and leaves cleanup to the destructor, guided by m_bRegistered and
// m_nWakeId.
bool CMirrorWindow::Impl::Create() {
    SDL_DisplayMode screen{};
    if (SDL_GetDesktopDisplayMode(0, &screen) == 0) {
        m_nWindowWidth = screen.w;
        m_nWindowHeight = screen.h;
    }
    m_pWindow.reset(SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     m_nWindowWidth, m_nWindowHeight, kWindowFlags));
    if (!m_pWindow) {
        KVLOG_INFO("SDL: could not create window - exiting:%s\n", SDL_GetError());
        return false;
    }
    m_pRenderer.reset(SDL_CreateRenderer(m_pWindow.get(), -1, SDL_RENDERER_ACCELERATED));
    if (!m_pRenderer) {
        // No OpenGL (a virtual X server, a remote session): draw in software.
        m_pRenderer.reset(SDL_CreateRenderer(m_pWindow.get(), -1, SDL_RENDERER_SOFTWARE));
        if (!m_pRenderer) {
            KVLOG_INFO("SDL: could not create renderer - exiting:%s\n", SDL_GetError());
            return false;
        }
    }
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(m_pRenderer.get(), &info) == 0)
        KVLOG_DEBUG("SDL: mirror window draws with the %s renderer\n", info.name);
    m_unId = SDL_GetWindowID(m_pWindow.get());
    // The size actually given replaces the requested one, since Draw letterboxes into it.
    SDL_GetWindowSize(m_pWindow.get(), &m_nWindowWidth, &m_nWindowHeight);
    // Needs the renderer, so it comes after it; a missing caption does not fail Create.
    MakeCaption();

    if (!m_loop.Register(this)) {
        KVLOG_INFO("SDL: mirror window %u could not join the UI loop\n", m_unId);
        return false;
    }
    m_bRegistered = true;
    // The callback captures this, which is why the destructor removes the wake before Impl is
    // gone.
    m_nWakeId = m_loop.AddWake([this] { OnPicturesQueued(); });
    if (m_nWakeId < 0) {
        KVLOG_INFO("SDL: mirror window found no free wake slot\n");
        return false;
    }
    // The queue learns the wake only once the slot exists.
    m_queue.SetPictureReadyWake(&m_loop, m_nWakeId);
    return true;
}

// Each failure leaves m_pCaption null and Draw then skips the caption. m_bTtfInit is set at once
// so the destructor still calls TTF_Quit when a later step fails; the font is closed when this
// function returns.
void CMirrorWindow::Impl::MakeCaption() {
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
    const SDL_Color white{255, 255, 255, 255};
    SdlPtr<SDL_Surface> text(TTF_RenderUTF8_Solid(font.get(), KV_CAPTION_TEXT, white));
    if (!text) {
        KVLOG_INFO("SDL_ttf: TTF_RenderText_Blended fail!\n");
        return;
    }
    m_pCaption.reset(SDL_CreateTextureFromSurface(m_pRenderer.get(), text.get()));
    if (!m_pCaption) KVLOG_INFO("SDL_ttf: SDL_CreateTextureFromSurface fail!\n");
}

void CMirrorWindow::Impl::OnSdlEvent(const SDL_Event& event) {
    if (event.type != SDL_WINDOWEVENT) return;
    // Refreshed on every window event before the switch, so any Draw below letterboxes for the
    // current size.
    SDL_GetWindowSize(m_pWindow.get(), &m_nWindowWidth, &m_nWindowHeight);
    switch (event.window.event) {
        // Closing hides the window rather than destroying it.
        case SDL_WINDOWEVENT_CLOSE:
            // The cast ends here, before the phone is told.
            m_queue.BeginSession();
            if (m_onStop) m_onStop();
            Hide();
            break;
        case SDL_WINDOWEVENT_SHOWN:
            m_owner.m_bHidden.store(false, std::memory_order_release);
            Draw();
            break;
        case SDL_WINDOWEVENT_HIDDEN:
            m_owner.m_bHidden.store(true, std::memory_order_release);
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            Draw();
            break;
        default:
            break;
    }
}

// The texture keeps its own copy of the picture, so the pack goes back right after the upload;
// unQueuedUs is read first because the producer may reuse the pack once it is back.
void CMirrorWindow::Impl::OnPicturesQueued() {
    VideoPicturePack* newest = m_queue.TakeNewest();
    if (!newest) return;
    const bool uploaded = Upload(*newest);
    // Set only on a successful upload, so DropEndedSession judges the picture actually in the
    // texture.
    if (uploaded) m_unPictureSession = newest->unSession;
    const uint32_t queuedUs = newest->unQueuedUs;
    m_queue.GiveBack(newest);
    if (!uploaded) return;
    Draw();
    if (!m_owner.m_bHidden.load(std::memory_order_acquire)) {
        const uint32_t delayUs = KvPresentNowUs() - queuedUs;
        // Bins are 50 us wide: a delay of 1234 us lands in bin 24, and any delay past the last bin
        // is counted in bin kDelayBins - 1, with the true value kept only in the maximum.
        const uint32_t bin = std::min<uint32_t>(delayUs / 50, kDelayBins - 1);
        ++m_owner.m_aunDelayBins[bin];
        m_owner.m_unDelayMaxUs = std::max(m_owner.m_unDelayMaxUs, delayUs);
    }
    // Counts each uploaded picture, including ones taken while hidden, which Draw does not draw.
    m_owner.m_ullDrawn.fetch_add(1, std::memory_order_acq_rel);
}

bool CMirrorWindow::Impl::Upload(const VideoPicturePack& pack) {
    const int width = static_cast<int>(pack.unWidth);
    const int height = static_cast<int>(pack.unHeight);
    // The chroma planes cover width/2 x height/2; an odd last column or row
    // of luma has no chroma, so the texture leaves it out.
    const int textureWidth = width & ~1;
    const int textureHeight = height & ~1;
    // A picture narrower or shorter than 2 pixels gets no texture and is not drawn.
    if (textureWidth <= 0 || textureHeight <= 0) return false;

    if (!m_pPicture || textureWidth != m_nTextureWidth || textureHeight != m_nTextureHeight) {
        // A size whose texture just failed is not tried again while pictures keep that size; the
        // memory is cleared only by a success.
        if (textureWidth == m_nFailedWidth && textureHeight == m_nFailedHeight) return false;
        // The old texture is freed and the sizes zeroed first, so a failed creation leaves no
        // stale texture or size behind.
        m_pPicture.reset();
        m_nTextureWidth = m_nTextureHeight = 0;
        m_pPicture.reset(SDL_CreateTexture(m_pRenderer.get(), SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                           textureWidth, textureHeight));
        if (!m_pPicture) {
            KVLOG_INFO("SDL: could not create texture %dx%d:%s\n", textureWidth, textureHeight, SDL_GetError());
            m_nFailedWidth = textureWidth;
            m_nFailedHeight = textureHeight;
            return false;
        }
        m_nTextureWidth = textureWidth;
        m_nTextureHeight = textureHeight;
        m_nFailedWidth = m_nFailedHeight = 0;
    }
    const uint8_t* y = pack.Picture();
    // Plane offsets and strides use the full picture size while the texture is even: for 1281x721
    // the texture is 1280x720, the luma stride is 1281, u starts 1281 * 721 bytes in and both
    // chroma strides are 640.
    const uint8_t* u = y + static_cast<size_t>(width) * static_cast<size_t>(height);
    const uint8_t* v = u + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    SDL_UpdateYUVTexture(m_pPicture.get(), nullptr, y, width, u, width / 2, v, width / 2);
    // The full picture size, not the texture size, sets the letterbox aspect.
    m_nPictureWidth = width;
    m_nPictureHeight = height;
    return true;
}

void CMirrorWindow::Impl::DropPicture() {
    m_pPicture.reset();
    m_nTextureWidth = m_nTextureHeight = 0;
    m_nPictureWidth = m_nPictureHeight = 0;
}

void CMirrorWindow::Impl::DropEndedSession() {
    // Compared with the queue's current session, so a BeginSession made from the outer class turns
    // the window black at the next Draw.
    if (m_pPicture && m_unPictureSession != m_queue.Session()) DropPicture();
}

void CMirrorWindow::Impl::Draw() {
    // Nothing is drawn while hidden, and the ended-session check waits for the next visible Draw.
    if (m_owner.m_bHidden.load(std::memory_order_acquire)) return;
    DropEndedSession();
    SDL_Renderer* renderer = m_pRenderer.get();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (m_pPicture) {
        const SDL_Rect target = ToSdl(KvLetterboxRect(static_cast<uint32_t>(m_nWindowWidth),
                                                      static_cast<uint32_t>(m_nWindowHeight),
                                                      static_cast<uint32_t>(m_nPictureWidth),
                                                      static_cast<uint32_t>(m_nPictureHeight)));
        SDL_RenderCopy(renderer, m_pPicture.get(), nullptr, &target);
    }
    if (m_pCaption) {
        // The caption follows the screen, not the window.
        SDL_DisplayMode screen{};
        // A negative index means the query failed, and display 0 is used instead.
        const int display = SDL_GetWindowDisplayIndex(m_pWindow.get());
        if (SDL_GetDesktopDisplayMode(display < 0 ? 0 : display, &screen) == 0) {
            const SDL_Rect caption =
                ToSdl(KvCaptionRect(static_cast<uint32_t>(screen.w), static_cast<uint32_t>(screen.h)));
            SDL_RenderCopy(renderer, m_pCaption.get(), nullptr, &caption);
        }
    }
    SDL_RenderPresent(renderer);
}

void CMirrorWindow::Impl::Show() {
    SDL_ShowWindow(m_pWindow.get());
    SDL_GetWindowSize(m_pWindow.get(), &m_nWindowWidth, &m_nWindowHeight);
    // Set here as well as on the SHOWN event, so the Draw just below is not skipped.
    m_owner.m_bHidden.store(false, std::memory_order_release);
    Draw();
}

void CMirrorWindow::Impl::Hide() {
    SDL_HideWindow(m_pWindow.get());
    m_owner.m_bHidden.store(true, std::memory_order_release);
    // The session has ended: its last picture is not shown again.
    DropPicture();
}

CMirrorWindow::CMirrorWindow() = default;

CMirrorWindow::~CMirrorWindow() { Destroy(); }

bool CMirrorWindow::Create(CUiLoop& loop, CMirrorPictureQueue& queue, std::function<void()> onStopByUser) {
    // A second Create on a live window is refused.
    if (m_pImpl) return false;
    auto impl = std::make_shared<Impl>(*this, loop, queue, std::move(onStopByUser));
    m_bHidden.store(true, std::memory_order_release);
    m_ullDrawn.store(0, std::memory_order_release);
    m_aunDelayBins.fill(0);
    m_unDelayMaxUs = 0;
    if (!impl->Create()) return false;  // the Impl's destructor undoes the part made
    // The queue and loop are published only after success, so Show, Hide and BeginSession do
    // nothing before then.
    m_pQueue.store(&queue, std::memory_order_release);
    m_pLoop.store(&loop, std::memory_order_release);
    m_pImpl = std::move(impl);
    // The weak copy is what the posted lambdas capture, so they never keep Impl alive.
    m_wpImpl = m_pImpl;
    m_unWindowId.store(m_pImpl->WindowId(), std::memory_order_release);
    return true;
}

void CMirrorWindow::Destroy() {
    if (!m_pImpl) return;
    // m_pLoop and m_pQueue keep their values, so later calls still post, but each lambda's
    // weak_ptr then finds no Impl.
    m_unWindowId.store(0, std::memory_order_release);
    m_pImpl.reset();
    m_bHidden.store(true, std::memory_order_release);
}

void CMirrorWindow::Show() {
    CUiLoop* loop = m_pLoop.load(std::memory_order_acquire);
    if (!loop) return;
    loop->Post([weak = m_wpImpl] {
        if (auto impl = weak.lock()) impl->Show();
    });
}

void CMirrorWindow::Hide() {
    CUiLoop* loop = m_pLoop.load(std::memory_order_acquire);
    if (!loop) return;
    // The session changes right away, so pictures taken from here on are judged against the new
    // session even before the posted Hide runs.
    m_pQueue.load(std::memory_order_acquire)->BeginSession();
    loop->Post([weak = m_wpImpl] {
        if (auto impl = weak.lock()) impl->Hide();
    });
}

void CMirrorWindow::BeginSession() {
    CUiLoop* loop = m_pLoop.load(std::memory_order_acquire);
    if (!loop) return;
    m_pQueue.load(std::memory_order_acquire)->BeginSession();
    // A shown window turns black at once.
    loop->Post([weak = m_wpImpl] {
        if (auto impl = weak.lock()) impl->Draw();
    });
}

CMirrorWindow::PresentDelay CMirrorWindow::PresentDelayStats() const {
    PresentDelay d;
    for (uint32_t n : m_aunDelayBins) d.count += n;
    if (d.count == 0) return d;
    // The middle of the bin holding the ceil(q * count)-th delay.
    auto quantile = [this, &d](double q) {
        const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(d.count) + 0.999999));
        uint64_t seen = 0;
        for (int b = 0; b < kDelayBins; ++b) {
            seen += m_aunDelayBins[b];
            if (seen >= rank) return (b * 50 + 25) / 1000.0;
        }
        return m_unDelayMaxUs / 1000.0;
    };
    d.medianMs = quantile(0.5);
    d.p99Ms = quantile(0.99);
    d.maxMs = m_unDelayMaxUs / 1000.0;
    return d;
}

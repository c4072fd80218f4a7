#include "TolvanDlg.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>
#include <thread>

#include "AppIdentity.h"
#include "AppPaths.h"
#include "AppSettings.h"
#include "CaptionFont.h"
#include "KvCommon.h"
#include "KvEvent.h"
#include "KvIniFile.h"
#include "KvMediaPlayer.h"
#include "KvLog.h"
#include "KvMessageBox.h"
#include "KvProcess.h"
#include "KvQrCode.h"
#include "KvRTPComm.h"
#include "KvSleepInhibitor.h"
#include "MSAudioPlay.h"
#include "MainWindow.h"
#include "MainWindowLayout.h"
#include "MediaProcess.h"
#include "MirrorPictureQueue.h"
#include "MirrorStats.h"
#include "MirrorWindow.h"
#include "PairingCode.h"
#include "PeerGate.h"
#include "PortMonitoring.h"
#include "ProtocolManager.h"
#include "RenderActionHandle.h"
#include "TcpMirror.h"
#include "UiLoop.h"
#include "UpdateChecker.h"
#include "UpdatePrompt.h"
#include "qirarender.h"

namespace {

// Texts the user reads.
constexpr const char* kRendererFailedText = "无法启动投屏接收服务，请检查网络后重启应用!";
constexpr const char* kNoPortText = "获取可用的本地端口失败，将使用默认端口";
constexpr const char* kQrFailedText = "生成二维码失败,请重启应用!";
constexpr const char* kLinkFailedText = "登录服务器失败, 原因见日志";
constexpr const char* kWiredNetwork = "有线网络";
constexpr const char* kUnknownNetwork = "未知网络";
constexpr const char* kAboutCaption = "关于 Brisval投屏";
constexpr const char* kAboutText =
    "Brisval投屏Player，1.0.1.4 版\n\n"
    "Linux 投屏接收端：手机扫描主窗口的二维码即可投屏。";
constexpr const char* kMainTitle = "Brisval投屏Player   castreceiver";
constexpr uint16_t kDefaultMediaPort = 9090;

// One item a line on standard output, flushed at once.
void PrintItem(std::string_view key, std::string_view value) {
    std::printf("%.*s %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                value.data());
    std::fflush(stdout);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool HaveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

}  // namespace

// The media process of the application: decoded pictures go to the mirror
// window's queue, decoded sound to the wave output.
class CTerminal final : public CMediaProcess {
public:
    CTerminal(int freezeOnLoss, CMirrorPictureQueue* pictures, MSAudioPlay* sound)
        : CMediaProcess(freezeOnLoss), m_pPictures(pictures), m_pSound(sound) {}
    ~CTerminal() override { Close(); }

    void OnVideoDecoded(int, const uint8_t* picture, int width, int height, uint32_t ptsMs, int) override {
        if (m_pPictures) m_pPictures->DisplayRemoteVideo(picture, width, height, ptsMs);
    }
    void OnAudioDecoded(int, const uint8_t* pcm, int length, uint32_t) override {
        PlayRemoteAudio(m_pSound, pcm, length);
    }

private:
    CMirrorPictureQueue* m_pPictures;  // not owned; null when no window shows pictures
    MSAudioPlay* m_pSound;             // not owned
};

// The mirror window as the renderer event handling reaches it.
class CMirrorWindowView final : public IKvMirrorView {
public:
    explicit CMirrorWindowView(CMirrorWindow& window) : m_window(window) {}
    void Show() override { m_window.Show(); }
    void Hide() override { m_window.Hide(); }
    void BeginSession() override { m_window.BeginSession(); }
    bool IsHidden() const override { return m_window.IsHidden(); }

private:
    CMirrorWindow& m_window;
};

class CTolvanDlg::Impl {
public:
    explicit Impl(KvAppOptions options) : m_options(std::move(options)) {}

    int Run();
    void RequestStop() {
        m_bStop.store(true);
        m_stopEvent.Post();
        if (m_loop.IsInitialized()) m_loop.RequestQuit();
    }

private:
    // Start-up steps, in their order.
    void ReadSettings();
    void InitUi();
    void LearnLocalAddress();
    void NameDevice();
    void InstallEventHandling();
    bool StartRenderer();
    void ChooseMediaPort();
    bool MakePairingCode();
    void LookUpNetworkName();
    void CreateMirrorWindow();
    void OpenWaveOutput();
    void OpenReceiveLink();
    void StartUpdateCheck();
    void StartTcpMirror();
    void KeepAwake();
    void CreateMainWindow();
    void PrintPairing();
    void StartStats();
    void StopStats();
    // Shutdown, in its order.
    void Shutdown();

    void MessageBox(const char* text) { kv::Kv_MessageBox(text, kMainTitle); }

    KvAppOptions m_options;
    std::atomic<bool> m_bStop{false};
    CKvEvent m_stopEvent;  // posted by RequestStop; a headless run sleeps on it
    bool m_bHeadless = false;
    std::string m_strProgramDir;
    KvAppPaths m_paths;
    CAppSettings m_settings;
    char m_acLocalIp[64] = {};
    std::string m_strDeviceName;
    bool m_bRendererStarted = false;
    std::string m_strServerIp;
    uint16_t m_usServerPort = 0;
    uint16_t m_usMediaPort = 0;
    std::string m_strPairingUrl;
    std::string m_strQrPath;
    std::string m_strLetterCode;
    std::string m_strNetName;

    CUiLoop m_loop;
    CMirrorPictureQueue m_ptVideoOutputQue;  // made at construction, as the window's queue
    CMirrorWindow m_mirror;
    CMirrorWindowView m_mirrorView{m_mirror};  // handed to the renderer event handling
    CKvMediaPlayer m_player;                   // plays pushed URLs
    MSAudioPlay m_wave;
    std::unique_ptr<CPeerGate> m_pGate;  // asked by the link's receive threads and the TCP mirror's listener
    CTcpMirror m_tcpMirror;
    bool m_bTcpMirrorStarted = false;
    CUpdateChecker m_update;
    std::unique_ptr<CTerminal> m_pTerminal;
    bool m_bLinkOpen = false;
    std::unique_ptr<kv::KvSleepInhibitor> m_pInhibitor;
    CMainWindow m_main;
    // --stats: a thread that prints the mirror's figures once a second; it
    // only reads counters, and ends before the link is taken down.
    std::thread m_statsThread;
    std::atomic<bool> m_bStatsStop{false};
    CKvEvent m_statsWake;
};

void CTolvanDlg::Impl::StartStats() {
    if (!m_options.stats || !m_bLinkOpen) return;
    m_statsWake.Create();
    m_statsThread = std::thread([this] {
        KvMirrorStats stats;
        while (!m_bStatsStop.load()) {
            m_statsWake.WaitTime(1000);
            if (m_bStatsStop.load()) break;
            KvPresentFigures present;
            if (m_mirror.IsCreated()) present.shown = static_cast<int64_t>(m_mirror.DrawnPictures());
            std::string line = stats.Line(*m_pTerminal, present);
            if (m_wave.IsOpen()) {
                const MSAudioPlayStats& w = m_wave.GetStats();
                char wave[200];
                std::snprintf(wave, sizeof(wave),
                              " audioQueued=%dms audioBlocksDropped=%llu audioSamplesInserted=%llu"
                              " audioSamplesRemoved=%llu audioUnderruns=%llu",
                              m_wave.QueuedMs(), static_cast<unsigned long long>(w.blocksDropped.load()),
                              static_cast<unsigned long long>(w.framesInserted.load()),
                              static_cast<unsigned long long>(w.framesDropped.load()),
                              static_cast<unsigned long long>(w.emptyCallbacks.load()));
                line += wave;
            }
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    });
}

void CTolvanDlg::Impl::StopStats() {
    if (!m_statsThread.joinable()) return;
    m_bStatsStop.store(true);
    m_statsWake.Post();
    m_statsThread.join();
    m_statsWake.Close();
}

void CTolvanDlg::Impl::ReadSettings() {
    const std::string ini = KvFirstReadableFile(
        KvSettingsCandidates(m_options.iniPath, Kv_GetIniPathOf(kv::ProgramPath()), KvPathEnvironment::FromProcess()));
    if (!m_options.iniPath.empty() && ini != m_options.iniPath)
        std::fprintf(stderr, "castreceiver: cannot read %s, using %s\n", m_options.iniPath.c_str(),
                     ini.empty() ? "the defaults" : ini.c_str());
    if (!ini.empty()) m_settings = ReadAppSettingsFile(ini.c_str());
    if (!m_options.recordDir.empty()) m_settings.m_nCaptureDownStream = 1;
    if (m_options.fullscreen) m_settings.m_eWindowMode = KvWindowMode::FullScreen;
    if (m_options.windowed) m_settings.m_eWindowMode = KvWindowMode::Windowed;
    if (m_options.bufferTime != -2) m_settings.m_nBufferTime = m_options.bufferTime;
}

void CTolvanDlg::Impl::InitUi() {
    m_bHeadless = m_options.headless || !HaveDisplay();
    if (m_bHeadless) setenv("SDL_VIDEODRIVER", "dummy", /*overwrite=*/0);
    if (!m_loop.Init()) return;  // logged by the loop; the receiver goes on without windows
    m_loop.SetQuitHandler([this] { m_loop.RequestQuit(); });
}

void CTolvanDlg::Impl::LearnLocalAddress() {
    if (!m_options.localIp.empty()) {
        std::snprintf(m_acLocalIp, sizeof(m_acLocalIp), "%s", m_options.localIp.c_str());
        return;
    }
    // Logs "Get Export IP address failed!" itself and leaves the text empty.
    GetExportIPAddress(m_acLocalIp, sizeof(m_acLocalIp));
}

void CTolvanDlg::Impl::NameDevice() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const int n = std::rand() % 1000;
    m_strDeviceName = m_options.name.empty() ? MakeDeviceName(n) : m_options.name;
    DmrSetFriendlyName(m_strDeviceName.c_str());
}

// Renderer events go to the protocol manager, which shows and hides the
// mirror window and plays pushed URLs in the media player (with windows only).
void CTolvanDlg::Impl::InstallEventHandling() {
    ProtocolSetMirrorView(&m_mirrorView);
    if (!m_bHeadless && m_loop.IsInitialized() && m_player.Create(m_loop, {})) ProtocolSetPlayer(&m_player);
    DmrEventCallback.store(QiraRenderActionHandle);
}

bool CTolvanDlg::Impl::StartRenderer() {
    const std::string& webDir = m_paths.webDir;
    const int ret = QiraMediaRenderStart(m_acLocalIp, 0, "", webDir.c_str());
    KVLOG_INFO("QiraMediaRenderStart return ret=%d.", ret);
    if (ret != 0) return false;
    m_bRendererStarted = true;
    // The page a person sees who opens the pairing URL in a browser.
    if (DmrServePage("/Remote", (webDir + "/Remote/index.html").c_str()) != 0)
        KVLOG_WARN("DmrServePage /Remote failed");
    const char* serverIp = UpnpGetServerIpAddress();
    m_strServerIp = serverIp ? serverIp : "";
    m_usServerPort = UpnpGetServerPort();
    return true;
}

void CTolvanDlg::Impl::ChooseMediaPort() {
    uint16_t port = static_cast<uint16_t>(m_usServerPort + 1);
    KVLOG_INFO("unLocalPort=%d.", port);
    CPortMonitoring ports;
    if (m_options.mediaPort != 0) {
        // A fixed port, for firewalls: the link reports it if it is taken.
        m_usMediaPort = static_cast<uint16_t>(m_options.mediaPort);
    } else if (ports.GetPort(port)) {
        m_usMediaPort = port;
    } else {
        MessageBox(kNoPortText);
        m_usMediaPort = kDefaultMediaPort;
    }
    // Phones ask the renderer for the port to stream to: it names the port
    // actually taken, which is not the first candidate when that was busy.
    DmrSetMirrorPort(m_usMediaPort);
}

bool CTolvanDlg::Impl::MakePairingCode() {
    char token[40] = {};
    DmrGetAuthorizationToken(token);
    // The address the phone reaches us on: ours, or the renderer's when ours
    // could not be learned.
    const std::string ip = m_acLocalIp[0] ? std::string(m_acLocalIp) : m_strServerIp;
    KvPairingUrlParts parts;
    parts.pairingHost = m_settings.m_strPairingHost;
    parts.localIp = ip;
    parts.mediaPort = m_usMediaPort;
    parts.rendererPort = m_usServerPort;
    parts.token = token;
    parts.deviceName = m_strDeviceName;
    parts.appId = KV_PAIRING_APP_ID;
    if (!BuildPairingUrl(parts, &m_strPairingUrl)) return false;
    const std::string& dir = m_paths.runtimeDir;
    if (makeQRcode(m_strPairingUrl.c_str(), dir) != 0) return false;
    m_strQrPath = dir + "/" + KV_QR_FILE_NAME;

    char code[KV_CONNECT_CODE_SIZE] = {};
    if (MakeConnectCode(ip.c_str(), m_usServerPort, std::span<char, KV_CONNECT_CODE_SIZE>(code))) m_strLetterCode = code;
    return true;
}

void CTolvanDlg::Impl::LookUpNetworkName() {
    char name[KV_NET_NAME_SIZE] = {};
    const int ret = getNetSSIDbyIP(m_acLocalIp, std::span<char, KV_NET_NAME_SIZE>(name));
    if (ret == 6) {
        m_strNetName = kWiredNetwork;
    } else if (ret == 71) {
        m_strNetName = name;
    } else {
        KVLOG_INFO("getNetSSIDbyIP fail ret=%d, netName=%s\n", ret, name);
        m_strNetName = kUnknownNetwork;
    }
}

void CTolvanDlg::Impl::CreateMirrorWindow() {
    if (m_bHeadless || !m_loop.IsInitialized()) return;
    const bool made = m_mirror.Create(m_loop, m_ptVideoOutputQue, [] { ProtocolMirrorClosedByUser(); });
    if (!made) {
        KVLOG_INFO("RemoteVideoDisplayThread create failed!.");
        return;
    }
    if (m_options.showMirror) m_mirror.Show();
}

void CTolvanDlg::Impl::OpenWaveOutput() { m_wave.Open(); }

void CTolvanDlg::Impl::OpenReceiveLink() {
    CMirrorPictureQueue* pictures = m_mirror.IsCreated() ? &m_ptVideoOutputQue : nullptr;
    m_pTerminal = std::make_unique<CTerminal>(m_settings.m_nUseFreezeFrameWhenLost, pictures, &m_wave);
    m_pGate = std::make_unique<CPeerGate>(m_settings.m_nAllowUnpaired != 0);
    if (m_pGate->IsOpen()) KVLOG_WARN("AllowUnpaired is set: media from any sender is shown");
    m_pTerminal->Terminal().Endpoint().SetSenderFilter(&CPeerGate::DatagramFilter, m_pGate.get());
    const uint32_t jitterMs = m_settings.m_nBufferTime == KV_BUFFER_TIME_AUTO
                                  ? KV_JITTER_AUTO
                                  : static_cast<uint32_t>(m_settings.m_nBufferTime);
    // Sound leaves ahead of its pictures by what the sound output holds.
    m_pTerminal->Terminal().SetAudioLeadMs(m_wave.IsOpen() ? m_wave.OutputLatencyMs() : 0);
    // A busy machine drops pictures to stay live rather than fall behind.
    m_pTerminal->Terminal().SetCatchUp(true);
    if (!m_pTerminal->Create(m_acLocalIp, m_usMediaPort, jitterMs, m_settings.m_nFecEnableNack)) {
        std::fprintf(stderr, "castreceiver: cannot open the receive link on port %u: %s\n", m_usMediaPort,
                     m_pTerminal->LastFailure().text);
        MessageBox(kLinkFailedText);
        return;
    }
    if (m_settings.m_nCaptureDownStream) {
        const std::string dir = m_paths.recordDir + "/";
        Kv_CreateRecursionDir(dir.c_str());
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[64];
        std::snprintf(name, sizeof(name), "%04d-%02d-%02d_%02d-%02d-%02d.ts", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // The recorder adds to an existing file, and two recordings in one
        // file make a broken stream: a name already taken (a restart within
        // the same second) gets a number.
        std::string path = dir + name;
        for (int k = 2; k <= 99 && access(path.c_str(), F_OK) == 0; ++k)
            path = dir + std::string(name, std::strlen(name) - 3) + "-" + std::to_string(k) + ".ts";
        if (m_pTerminal->StartDownRecord(path.c_str())) {
            PrintItem("recording", path);
        } else {
            const char* why = access(dir.c_str(), W_OK) != 0 ? std::strerror(errno) : "the file cannot be created";
            std::fprintf(stderr, "castreceiver: cannot record to %s: %s\n", path.c_str(), why);
        }
    }
    m_bLinkOpen = true;
}

// Runs only when Config/UpdateUrl names a server. Headless, nobody is asked.
void CTolvanDlg::Impl::StartUpdateCheck() {
    KvUpdateSettings s;
    s.baseUrl = m_settings.m_strUpdateUrl;
    s.currentVersion = FormatFileVersion(KV_FILE_VERSION_MS, KV_FILE_VERSION_LS);
    // Beside the program in a build tree; in the runtime folder when
    // installed, since the install tree is never written.
    s.downloadDir = m_paths.workDir;
    KvUpdateHooks h;
    h.ask = [this](const std::string& caption, const std::string& text, const std::atomic<bool>& stop) {
        return m_bHeadless ? KvConsent::kNotAsked : KvAskUpdateOnUiThread(&m_loop, caption, text, stop);
    };
    h.endApplication = [this] { RequestStop(); };
    m_update.Start(std::move(s), std::move(h));
}

void CTolvanDlg::Impl::StartTcpMirror() {
    if (!m_pGate) m_pGate = std::make_unique<CPeerGate>(m_settings.m_nAllowUnpaired != 0);
    m_tcpMirror.SetAdmission(
        [](void* gate, uint32_t ip) { return static_cast<CPeerGate*>(gate)->Admits(ip); }, m_pGate.get());
    if (!m_bHeadless && m_loop.IsInitialized()) m_tcpMirror.SetUiLoop(&m_loop);
    // The first port to try sits nine above the media port's first candidate.
    const uint16_t first = static_cast<uint16_t>(m_usServerPort + 1 + 9);
    m_bTcpMirrorStarted = m_tcpMirror.StartListener(first) == 0;
}

void CTolvanDlg::Impl::KeepAwake() {
    if (m_loop.IsInitialized()) SDL_DisableScreenSaver();
    m_pInhibitor = std::make_unique<kv::KvSleepInhibitor>();
}

void CTolvanDlg::Impl::CreateMainWindow() {
    if (m_bHeadless || !m_loop.IsInitialized()) return;
    KvMainWindowContent content;
    content.title = kMainTitle;
    content.letterCode = m_strLetterCode;
    content.networkLine = MakeNetworkLine(m_strNetName, m_strDeviceName);
    content.versionText = MakeVersionText(KV_FILE_VERSION_MS, KV_FILE_VERSION_LS);
    content.qrImagePath = m_strQrPath;
    content.backgroundPath = m_paths.dataDir + "/assets/background.bmp";
    content.mode = m_settings.m_eWindowMode;
    if (access(KV_CAPTION_FONT_FILE, R_OK) == 0) {
        content.fontPath = KV_CAPTION_FONT_FILE;
    } else {
        KvFindCaptionFallbackFont(&content.fontPath, &content.fontIndex);
    }
    m_main.Create(
        m_loop, content, [this] { RequestStop(); },
        [this] { kv::Kv_MessageBox(kAboutText, kAboutCaption); });
}

void CTolvanDlg::Impl::PrintPairing() {
    PrintItem("description", "http://" + m_strServerIp + ":" + std::to_string(m_usServerPort) + "/description.xml");
    PrintItem("pairing", m_strPairingUrl);
    PrintItem("code", m_strLetterCode);
    PrintItem("network", m_strNetName);
    PrintItem("device", m_strDeviceName);
    PrintItem("media-port", std::to_string(m_usMediaPort));
    if (m_bTcpMirrorStarted) PrintItem("tcp-mirror-port", std::to_string(m_tcpMirror.Port()));
    if (m_bHeadless) {
        std::string qr;
        if (MakePairingText(m_strPairingUrl.c_str(), &qr)) {
            std::fwrite(qr.data(), 1, qr.size(), stdout);
            std::fflush(stdout);
        }
    }
}

int CTolvanDlg::Impl::Run() {
    CKvLog::Startup();
    m_stopEvent.Create();
    m_strProgramDir = DirectoryOf(kv::ProgramPath());
    // Relative files (the renderer's description, the caption font) live in
    // the working directory: beside the program in a build tree, the runtime
    // directory when installed.
    m_paths = KvResolveAppPaths(m_strProgramDir, KvPathEnvironment::FromProcess(), m_options.runtimeDir,
                                m_options.recordDir);
    std::string why;
    if (!KvPrepareAppPaths(m_paths, &why)) std::fprintf(stderr, "castreceiver: %s\n", why.c_str());
    if (chdir(m_paths.workDir.c_str()) != 0) std::fprintf(stderr, "castreceiver: cannot enter %s\n", m_paths.workDir.c_str());

    ReadSettings();
    // SDL first, so that every message box of the start-up can be shown.
    InitUi();
    LearnLocalAddress();
    NameDevice();
    InstallEventHandling();
    if (!StartRenderer()) {
        MessageBox(kRendererFailedText);
        Shutdown();
        return 1;
    }
    ChooseMediaPort();
    if (!MakePairingCode()) {
        MessageBox(kQrFailedText);
        Shutdown();
        return 1;
    }
    LookUpNetworkName();
    CreateMirrorWindow();
    OpenWaveOutput();
    OpenReceiveLink();
    StartUpdateCheck();
    StartTcpMirror();
    KeepAwake();
    CreateMainWindow();
    PrintPairing();
    PrintItem("ready", m_bHeadless ? "headless" : "windows");
    StartStats();

    if (!m_bHeadless && m_loop.IsInitialized()) {
        if (!m_bStop.load()) m_loop.Run();
    } else {
        // No windows: nothing for an event loop to do (and SDL's dummy video
        // driver would poll its queue every millisecond), so sleep until
        // asked to stop.
        while (!m_bStop.load()) m_stopEvent.WaitTime(1000);
    }
    Shutdown();
    PrintItem("stopped", "");
    return 0;
}

void CTolvanDlg::Impl::Shutdown() {
    StopStats();
    m_update.Stop();  // bounded: aborts a transfer or an unanswered question
    m_tcpMirror.Teardown();
    m_tcpMirror.DestroyWindow();
    if (m_bTcpMirrorStarted) {
        const CTcpMirror::Stats& t = m_tcpMirror.GetStats();
        char text[200];
        std::snprintf(text, sizeof(text), "connections %llu refused-unpaired %llu refused-busy %llu pictures %llu shown %llu",
                      static_cast<unsigned long long>(t.accepted.load()),
                      static_cast<unsigned long long>(t.refusedUnpaired.load()),
                      static_cast<unsigned long long>(t.refusedBusy.load()),
                      static_cast<unsigned long long>(t.pictures.load()),
                      static_cast<unsigned long long>(t.shown.load()));
        PrintItem("tcp-mirror", text);
        const CTcpMirror::Delay d = m_tcpMirror.ArrivalToScreen();
        if (d.count > 0) {
            std::snprintf(text, sizeof(text), "median %.0f p99 %.0f max %.0f pictures %llu", d.medianMs, d.p99Ms,
                          d.maxMs, static_cast<unsigned long long>(d.count));
            PrintItem("tcp-delay-ms", text);
        }
    }
    DmrEventCallback.store(nullptr);
    if (m_bRendererStarted) {
        QiraMediaRenderStop();  // returns after the library's threads, and so every handler call, ended
        m_bRendererStarted = false;
    }
    ProtocolSetMirrorView(nullptr);
    ProtocolSetPlayer(nullptr);
    m_player.Destroy();
    if (m_bLinkOpen) {
        if (m_settings.m_nCaptureDownStream) m_pTerminal->StopDownRecord();
        m_pTerminal->Close();
        m_bLinkOpen = false;
    }
    if (m_pTerminal) PrintItem("decoded-pictures", std::to_string(m_pTerminal->GetStats().videoDecoded.load()));
    m_pTerminal.reset();
    if (m_pGate) PrintItem("refused-datagrams", std::to_string(m_pGate->RefusedDatagrams()));
    m_pGate.reset();
    m_pInhibitor.reset();
    if (m_mirror.IsCreated()) {
        const CMirrorPictureQueue::Discards& d = m_ptVideoOutputQue.GetDiscards();
        PrintItem("discarded-pictures", "old-session " + std::to_string(d.oldSession.load()) + " older " +
                                            std::to_string(d.older.load()));
    }
    const CMirrorWindow::PresentDelay delay = m_mirror.PresentDelayStats();
    if (delay.count > 0) {
        char text[160];
        std::snprintf(text, sizeof(text), "median %.2f p99 %.2f max %.2f pictures %llu", delay.medianMs, delay.p99Ms,
                      delay.maxMs, static_cast<unsigned long long>(delay.count));
        PrintItem("present-delay-ms", text);
    }
    m_main.Destroy();
    m_mirror.Destroy();
    m_wave.Close();
    if (TTF_WasInit()) TTF_Quit();
    m_loop.Shutdown();
}

CTolvanDlg::CTolvanDlg(KvAppOptions options) : m_pImpl(std::make_unique<Impl>(std::move(options))) {}

CTolvanDlg::~CTolvanDlg() = default;

int CTolvanDlg::Run() { return m_pImpl->Run(); }

void CTolvanDlg::RequestStop() { m_pImpl->RequestStop(); }

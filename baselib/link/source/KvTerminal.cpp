/*
 * Runs the terminal side of a session on top of CAVProcess: IFace_SetTransParams stores transport
 * settings, IFace_OnlineUser reads them into Create, and IFace_OfflineUser closes. Incoming video
 * frames are parsed for key frames and picture size, held back until a size is known, passed
 * through catch-up skipping and damage tracking, then forwarded to the CKvTermCmdIFace sink with
 * key-frame requests throttled by AskForKeyFrame. m_ifaceLock serialises going online and offline
 * with the statistics getters. IFace_OfflineUser takes no m_ifaceLock itself, so it can be called
 * while that lock is held.
 */
#include "KvTerminal.h"

#include <span>

#include "KvClock.h"
#include "KvLog.h"

namespace {
constexpr int kTerminalType = 2;  // the terminal kind named in the online messages
}

CKvTerminal::CKvTerminal(CKvTermCmdIFace* cmd, kv::Clock* clock) : CAVProcess(clock), m_pCmd(cmd) {}

CKvTerminal::~CKvTerminal() {
    // Offline before the frame operations of this class go away.
    CKvMutex guard(&m_ifaceLock);
    IFace_OfflineUser();
}

void CKvTerminal::IFace_SetTransParams(uint32_t jitterMs, int nackOn) {
    uint32_t stored = jitterMs;
    // Values above the maximum are clamped unless they are the automatic sentinel; the log still
    // shows the requested value.
    if (jitterMs != KV_JITTER_AUTO && jitterMs > KV_TERM_MAX_JITTER_MS) {
        KVLOG_ERROR("IFace_SetTransParams with invald jitter buff:%d ms!", static_cast<int>(jitterMs));
        stored = KV_TERM_MAX_JITTER_MS;
    }
    m_unJitterMs.store(stored);
    // The FEC settings are fixed, whatever the arguments, and take effect at the next
    // IFace_OnlineUser.
    m_nFecMethod = 1;
    m_nFecRatio = 30;
    m_nFecGroupSize = 28;
    Avcom().EnableVideoNack(nackOn);
    KVLOG_INFO("IFace_SetTransParams with buff:%d  fec method:%d ratio:%d group:%d nack:%d!",
               static_cast<int>(jitterMs), m_nFecMethod, m_nFecRatio, m_nFecGroupSize, nackOn);
}

int CKvTerminal::IFace_OnlineUser(const char* localIp, uint16_t localPort) {
    CKvMutex guard(&m_ifaceLock);
    // Cleared first so a failure reported afterwards belongs to this call.
    Failure().Clear();
    if (!localIp) {
        KVLOG_ERROR("CKvTolvan::Create failed, Local ip:%p or Remote ip:%p is invalid!",
                    static_cast<const void*>(localIp), static_cast<const void*>(""));
        Failure().Set(0, "no local address");
        return -1;
    }
    if (localPort == 0) {
        KVLOG_ERROR("CKvTolvan::Create failed, type:%d must set local ip port:%d!", kTerminalType, 0);
        Failure().Set(0, "no media port");
        return -1;
    }
    if (IsOnline()) {
        KVLOG_WARN("user is still online when call IFace_OnlineUser, offline first!");
        IFace_OfflineUser();
    }
    // The flag stays 0 through the reset and Create; clearing m_size makes the new session wait
    // for a key frame again.
    m_nOnline.store(0);
    m_size = KvPictureSize{};
    m_unFramesWithoutSize = 0;
    m_bDamagedSinceKey = false;
    m_bKeyWaitReported = false;
    m_unKeyWaitUnits = 0;
    m_catchUp.Reset();
    // On failure the terminal stays offline.
    if (!Create(m_unJitterMs.load(), localIp, localPort, m_nFecMethod, m_nFecRatio, m_nFecGroupSize)) {
        KVLOG_ERROR("CKvTolvan::Create failed type:%d Local ip:%s port:%d  Remote ip:%s port:%d", kTerminalType,
                    localIp, localPort, "", 0);
        return -1;
    }
    m_nOnline.store(1);
    return 0;
}

void CKvTerminal::IFace_OfflineUser() {
    // A second offline is a no-op. The flag clears before the locks are taken, and both locks are
    // always taken in the same order.
    if (!IsOnline()) return;
    m_nOnline.store(0);
    CKvMutex first(&m_offlineLock);
    CKvMutex second(&m_offlineLock2);
    Close();
}

int CKvTerminal::IFace_SendVideoFrame(const uint8_t*, int) { return 0; }
int CKvTerminal::IFace_SendAudioFrame(const uint8_t*, int) { return 0; }

void CKvTerminal::SetVideoFrameRateForSmoother(int fps) {
    // Refusing 0 avoids a division by zero; 25 fps gives a 40 ms interval.
    if (fps == 0) {
        KVLOG_ERROR("SetVideoFrameRateForSmoother with invalid framerate:%d!", fps);
        return;
    }
    SetVideoFrameIntervalMs(1000 / fps);
    KVLOG_INFO("SetVideoFrameRateForSmoother with framerate:%d!", fps);
}

void CKvTerminal::IFace_GetRateStatistics(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv) {
    CKvMutex guard(&m_ifaceLock);
    // While offline, the caller gets the defaults of KvTermRates; null output pointers are
    // skipped.
    KvTermRates r;
    if (IsOnline()) {
        r.videoSendKbps = Avcom().VideoChannel().SendRateKbps();
        r.videoRecvKbps = Avcom().VideoChannel().GetBitRate();
        r.audioSendKbps = Avcom().AudioChannel().SendRateKbps();
        r.audioRecvKbps = Avcom().AudioChannel().GetBitRate();
    }
    if (videoSend) *videoSend = r.videoSendKbps;
    if (videoRecv) *videoRecv = r.videoRecvKbps;
    if (audioSend) *audioSend = r.audioSendKbps;
    if (audioRecv) *audioRecv = r.audioRecvKbps;
}

void CKvTerminal::IFace_GetLossStatistics(float* videoPeerLoss, float* videoOwnLoss, float* audioPeerLoss,
                                          float* audioOwnLoss) {
    CKvMutex guard(&m_ifaceLock);
    KvTermLosses l;
    if (IsOnline()) {
        l.videoPeerLoss = static_cast<float>(Avcom().VideoChannel().PeerLoss());
        // The ratio becomes a whole percent, e.g. 0.057 gives 5.
        l.videoOwnLoss = static_cast<float>(static_cast<int>(Avcom().VideoChannel().GetLossRatio() * 100));
        l.audioPeerLoss = static_cast<float>(Avcom().AudioChannel().PeerLoss());
        l.audioOwnLoss = static_cast<float>(static_cast<int>(Avcom().AudioChannel().GetLossRatio() * 100));
    }
    if (videoPeerLoss) *videoPeerLoss = l.videoPeerLoss;
    if (videoOwnLoss) *videoOwnLoss = l.videoOwnLoss;
    if (audioPeerLoss) *audioPeerLoss = l.audioPeerLoss;
    if (audioOwnLoss) *audioOwnLoss = l.audioOwnLoss;
}

void CKvTerminal::OnVideoFrame(int streamIndex, const uint8_t* frame, int length, uint32_t ptsMs, int intact,
                               int gap) {
    if (!m_pCmd || !frame || length < 0) return;
    bool disposable = false;
    // Also fills m_size once a frame reveals the picture size, and marks frames that may be
    // dropped.
    const bool key =
        KvTerm_IsKeyFrame(std::span<const uint8_t>(frame, static_cast<size_t>(length)), &m_size, &disposable);
    if (m_size.Known()) {
        const bool damaged = KvTerm_IsDamaged(intact != 0, gap != 0, key);
        // Catch-up sees a key frame only when it is undamaged, so skipping ends only on an intact
        // key frame.
        if (!CatchUp(key && !damaged, disposable)) return;
        if (damaged)
            m_bDamagedSinceKey = true;
        else if (key)
            KeyFrameCame();
        // After damage the decoder shows nothing good until an intact key
        // frame: ask the sender for one rather than wait for its next.
        if (m_bDamagedSinceKey) AwaitKeyFrame("a unit arrived damaged");
        m_pCmd->OnRemoteVideo(streamIndex, frame, length, ptsMs, m_size.width, m_size.height, damaged ? 1 : 0,
                              key ? 1 : 0);
        m_unFramesWithoutSize = 0;
        return;
    }
    // No key frame yet: the stream was joined after its last one.
    ++m_unFramesWithoutSize;
    AwaitKeyFrame("the stream was joined after its last key frame");
    // Logs once every KV_TERM_NO_SIZE_LOG_EVERY frames rather than for each one.
    if (m_unFramesWithoutSize % KV_TERM_NO_SIZE_LOG_EVERY == 0) KVLOG_ERROR("Cannot recv idr frame for a long time!");
}

bool CKvTerminal::CatchUp(bool key, bool disposable) {
    // With catch-up off, every frame passes.
    if (!m_bCatchUpOn.load(std::memory_order_relaxed)) return true;
    const uint32_t behind = Output().VideoBehindMs();
    const bool wasSkipping = m_catchUp.Skipping();
    switch (m_catchUp.Decide(behind, key, disposable)) {
        case KvCatchUpAction::Pass:
            if (wasSkipping) KVLOG_INFO("Video caught up: key frame %u ms behind, decoding again", behind);
            return true;
        case KvCatchUpAction::DropDisposable:
            m_ullDroppedBehind.fetch_add(1, std::memory_order_relaxed);
            return false;
        case KvCatchUpAction::DropToKey:
            // Only the first drop of a skip run is counted and logged.
            if (!wasSkipping) {
                m_ullCatchUpSkips.fetch_add(1, std::memory_order_relaxed);
                KVLOG_WARN("Video is %u ms behind: skipping to the next key frame", behind);
            }
            AskForKeyFrame();  // at most once a second
            m_ullDroppedToKey.fetch_add(1, std::memory_order_relaxed);
            return false;
    }
    return true;
}

void CKvTerminal::AwaitKeyFrame(const char* reason) {
    // The request goes out at most once a second, however often this runs.
    AskForKeyFrame();
    ++m_unKeyWaitUnits;
    m_ullUnitsAwaitingKey.fetch_add(1, std::memory_order_relaxed);
    const uint32_t now = (m_pClock ? *m_pClock : kv::CurrentClock()).NowMs();
    // Unsigned subtraction stays right when the ms tick wraps; between reports, units are only
    // counted.
    if (m_bKeyWaitReported && now - m_unKeyWaitReportMs < KV_TERM_KEY_WAIT_REPORT_MS) return;
    KVLOG_WARN("Video waits for a key frame (%s): %u units since the last report, key frame asked for", reason,
               m_unKeyWaitUnits);
    m_bKeyWaitReported = true;
    m_unKeyWaitReportMs = now;
    m_unKeyWaitUnits = 0;
}

// Clearing the reported flag lets the next wait log at once.
void CKvTerminal::KeyFrameCame() {
    if (m_bKeyWaitReported) KVLOG_INFO("Key frame arrived: video goes on");
    m_bDamagedSinceKey = false;
    m_bKeyWaitReported = false;
    m_unKeyWaitUnits = 0;
}

void CKvTerminal::OnAudioFrame(int streamIndex, const uint8_t* frame, int length, uint32_t captureMs) {
    // Audio goes to the sink without checks; the trailing arguments are always 0.
    if (m_pCmd) m_pCmd->OnRemoteAudio(streamIndex, frame, length, captureMs, 0, 0, 0);
}

int CKvTerminal::OnRemoteValue(int value) { return m_pCmd ? m_pCmd->OnRemoteValue(value) : 0; }

void CKvTerminal::OnRemoteKeyFrameRequest() {
    if (!m_pCmd) return;
    KVLOG_INFO("Remote IDR request!");
    m_pCmd->OnRemoteIdrRequest();
}

#include "KvAVProcess.h"

#include <algorithm>
#include <cstring>

#include "KvLog.h"
#include "KvTerminalCore.h"

CAVProcess::CAVProcess(kv::Clock* clock) : m_pClock(clock), m_Avcom(clock), m_output(*this, clock) {
    m_Avcom.SetSendHooks(&CKvUdpEndpoint::SendAudio, &CKvUdpEndpoint::SendVideo, &CKvUdpEndpoint::SendVideoNack);
    m_Avcom.SetKeyFrameRequestFunc(&CAVProcess::KeyFrameRequested, this);
    m_output.SetLinkProbe(&CAVProcess::ProbeLink, &CAVProcess::RecoveredPackets, this);
}

uint64_t CAVProcess::RecoveredPackets(void* self) {
    const CKvRTPSliceCommn& video = static_cast<CAVProcess*>(self)->m_Avcom.VideoChannel();
    return video.PacketsRebuilt() + video.GetRequestSuccesses();
}

void CAVProcess::ProbeLink(void* self, KvLinkState* state) {
    auto* p = static_cast<CAVProcess*>(self);
    CKvRTPSliceCommn& video = p->m_Avcom.VideoChannel();
    state->nackOn = video.GetNackEnabled();
    // The report exchange's round trip is the network's; the one measured on
    // answered requests also holds the sender's resend pacing.
    state->rttMs = video.RttMs() > 0 ? video.RttMs() : video.GetMeasuredRttMs();
    // Packets missing on the wire: those asked for again, and those handed on
    // as lost (the count reads 1 before anything was handed on).
    uint64_t out = 0, all = 0;
    video.GetPacketCounts(&out, &all);
    const uint64_t lost = out == 0 && all == 1 ? 0 : all - out;
    state->lostPackets = lost + video.GetRequested();
}

CAVProcess::~CAVProcess() { Close(); }

void CAVProcess::OnVideoFrame(int, const uint8_t*, int, uint32_t, int, int) {}
void CAVProcess::OnAudioFrame(int, const uint8_t*, int, uint32_t) {}
int CAVProcess::OnRemoteValue(int) { return 0; }
void CAVProcess::OnRemoteKeyFrameRequest() {}

int CAVProcess::SendVideoStreamData(const uint8_t*, int) { return 0; }
int CAVProcess::SendAudioStreamData(const uint8_t*, int) { return 0; }

void CAVProcess::KeyFrameRequested(void* self) { static_cast<CAVProcess*>(self)->OnRemoteKeyFrameRequest(); }

int CAVProcess::Create(uint32_t jitterMs, const char* localIp, uint16_t localPort, int fecMethod, int fecRatio,
                       int fecGroupSize) {
    CKvMutex guard(&m_mainLock);
    m_failure.Clear();
    if (!IsClosing() || !localIp) {
        KVLOG_ERROR("CAVProcess create failed, close flag:%d, local ip:%p!", IsClosing() ? 1 : 0,
                    static_cast<const void*>(localIp));
        m_failure.Set(0, !localIp ? "no local address" : "the receive link is already open");
        return 0;
    }
    m_bKeyFrameSeen = false;
    if (!m_output.Create(jitterMs)) {
        m_failure.Set(0, "cannot create the stream output");
        return 0;
    }

    std::strncpy(m_acLocalIp, localIp, sizeof(m_acLocalIp) - 1);
    m_acLocalIp[sizeof(m_acLocalIp) - 1] = '\0';
    m_Avcom.EnableDynamicFecGroup();
    // Lost video packets are worth asking for while their frame can still
    // leave the jitter buffer on time: the buffer's first hold (0.8 of it),
    // but never less than the fixed budget a buffer of 0 gets. An adaptive
    // buffer grows to what the asks need, up to its bound; they get the
    // budget of the usual fixed buffer.
    const uint32_t budgetBase = jitterMs == KV_JITTER_AUTO ? KV_PLAYOUT_AUTO_BUDGET_BASE_MS : jitterMs;
    m_Avcom.VideoChannel().SetRetransBudgetMs(
        std::max<uint32_t>(static_cast<uint32_t>(uint64_t{budgetBase} * 8 / 10), KV_QOS_DEFAULT_BUDGET_MS));
    m_Avcom.SetVideoDeliverFunc(&CAVProcess::VideoDeliver);
    m_Avcom.SetAudioDeliverFunc(&CAVProcess::AudioDeliver);
    // The endpoint is the user of every send hook; this process receives the units.
    if (!m_Avcom.Create(fecMethod, fecRatio, fecGroupSize, &m_endpoint, this, &m_endpoint)) {
        KVLOG_ERROR("m_Avcom create failed!");
        m_failure.Set(0, "cannot create the audio/video channels");
        m_output.Close();
        return 0;
    }
    // The units may flow from here on; the sockets deliver only once open.
    m_bClosing.store(false, std::memory_order_release);
    KvUdpInputs inputs;
    inputs.input[KV_UDP_AUDIO] = &CAVProcess::InputAudio;
    inputs.input[KV_UDP_VIDEO] = &CAVProcess::InputVideo;
    inputs.input[KV_UDP_VIDEO_NACK] = &CAVProcess::InputVideoRequest;
    inputs.user = this;
    if (!m_endpoint.Open(m_acLocalIp, localPort, inputs)) {
        m_failure.From(m_endpoint.LastFailure());
        m_bClosing.store(true, std::memory_order_release);
        m_Avcom.Close();
        m_endpoint.Close();
        m_output.Close();
        return 0;
    }
    KVLOG_DEBUG("CAVProcess Create success with Local Ip:%s Local port:%d  Remote Ip:%s  Remote Port:%d",
                m_acLocalIp, localPort, "", 0);
    return 1;
}

void CAVProcess::Close() {
    CKvMutex main(&m_mainLock);
    CKvMutex second(&m_lock2);
    CKvMutex third(&m_lock3);
    if (IsClosing()) return;
    // Stop everything, then join everything, then free.
    m_bClosing.store(true, std::memory_order_release);
    m_endpoint.ShutdownSockets();
    m_Avcom.Close();
    m_output.Close();
    m_endpoint.CloseThreads();
    m_acLocalIp[0] = '\0';
}

int CAVProcess::InputAudio(void* self, int length, uint8_t* datagram) {
    return static_cast<CAVProcess*>(self)->m_Avcom.AudioInput(length, datagram);
}
int CAVProcess::InputVideo(void* self, int length, uint8_t* datagram) {
    return static_cast<CAVProcess*>(self)->m_Avcom.VideoInput(length, datagram);
}
int CAVProcess::InputVideoRequest(void* self, int length, uint8_t* datagram) {
    return static_cast<CAVProcess*>(self)->m_Avcom.VideoRequestInput(length, datagram);
}

int CAVProcess::VideoDeliver(int length, uint8_t* unit, void* self) {
    return static_cast<CAVProcess*>(self)->Deliver(true, length, unit);
}
int CAVProcess::AudioDeliver(int length, uint8_t* unit, void* self) {
    return static_cast<CAVProcess*>(self)->Deliver(false, length, unit);
}

int CAVProcess::Deliver(bool video, int length, uint8_t* unit) {
    // The kind byte lies inside the 36-byte header; anything shorter is no unit.
    if (!unit || length < static_cast<int>(KV_MEDIA_UNIT_HEADER_LEN)) {
        m_ullUnitsRefused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const uint8_t kind = unit[28];
    if (kind != KV_MEDIA_UNIT_KIND) {
        if (video)
            KVLOG_ERROR("Recv invalid video packet:%d from server!", kind);
        else
            KVLOG_ERROR("Recv invalid audio packet:%d from server!", kind);
        m_ullUnitsRefused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (IsClosing()) return 0;
    if (video && !m_bKeyFrameSeen) {
        // Until the first key frame, nothing can be decoded: ask for one as
        // soon as a unit shows the stream was joined after its last one,
        // instead of after the jitter buffer's hold.
        const auto frame = std::span<const uint8_t>(unit + KV_MEDIA_UNIT_HEADER_LEN,
                                                    static_cast<size_t>(length) - KV_MEDIA_UNIT_HEADER_LEN);
        if (KvTerm_IsKeyFrame(frame, nullptr))
            m_bKeyFrameSeen = true;
        else
            AskForKeyFrame();
    }
    return video ? OnReciveVideoData(length, unit) : OnReciveAudioData(length, unit);
}

void CAVProcess::AskForKeyFrame() {
    // The request goes to the peer of the request channel, known once its
    // first report has arrived; until then a request would go nowhere and
    // only hold back the next one.
    if (m_endpoint.PeerPort(KV_UDP_VIDEO_NACK) == 0) return;
    m_Avcom.SendKeyFrameRequest();
}

int CAVProcess::OnReciveVideoData(int length, uint8_t* unit) { return m_output.QueueVideo(length, unit); }
int CAVProcess::OnReciveAudioData(int length, uint8_t* unit) { return m_output.QueueAudio(length, unit); }

void CAVProcess::OnVideoFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t pts, bool intact,
                                 bool gap) {
    OnVideoFrame(streamIndex, frame.data(), static_cast<int>(frame.size()), pts, intact ? 1 : 0, gap ? 1 : 0);
}

void CAVProcess::OnAudioFrameOut(int streamIndex, std::span<const uint8_t> frame, uint32_t captureMs) {
    OnAudioFrame(streamIndex, frame.data(), static_cast<int>(frame.size()), captureMs);
}

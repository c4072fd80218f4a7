/*
 * Runs a media link's four RTP channels (audio and video media, plus a request channel for each)
 * and the threads around them. Datagrams enter through the Input methods under per-channel input
 * locks. The channels pass joined units to PostAudio/PostVideo, which queue them on message
 * threads that call a delivery function or OnAudioUnit/OnVideoUnit. Retransmission and key-frame
 * requests travel as records built by KvRequest_Write, and ParseRequest checks incoming ones
 * before a media channel takes them. A report thread sends reports on the channels each period
 * and, while the peer's request-channel reports stay absent, sends extra ones on that channel.
 */
#include "KvAVCommn.h"

#include <algorithm>

#include "KvClock.h"
#include "KvCommon.h"
#include "KvLog.h"
#include "KvRtpBlock.h"

// Lays out a request record in little-endian order: magic at 0, number at 4, type at 8, the
// constant 1 at 12, and the 16-bit first and last values at 16 and 18, so `out` needs at least 20
// bytes. ParseRequest accepts only records whose magic and offset-12 field match these.
void KvRequest_Write(uint8_t* out, uint32_t number, uint32_t type, uint16_t first, uint16_t last) {
    KvLe_Put32(out + 0, KV_REQUEST_MAGIC);
    KvLe_Put32(out + 4, number);
    KvLe_Put32(out + 8, type);
    KvLe_Put32(out + 12, 1);
    KvLe_Put16(out + 16, first);
    KvLe_Put16(out + 18, last);
}

// Only video media gets store slots; the other three channels get 0. Both request channels use
// KV_RTP_PT_REQUEST. Each receiver binds static functions with `this` as the user argument, so the
// channels call back into this object.
CKvAVCommn::CKvAVCommn(kv::Clock* clock)
    : m_pClock(clock),
      m_objAudioPros(0, KV_RTP_PT_AUDIO, "Audio", clock),
      m_objAudioNackPros(0, KV_RTP_PT_REQUEST, "AudioNack", clock),
      m_objVideoPros(KV_VIDEO_STORE_SLOTS, KV_RTP_PT_VIDEO, "Video", clock),
      m_objVideoNackPros(0, KV_RTP_PT_REQUEST, "VideoNack", clock),
      m_audioRecv(&CKvAVCommn::PostAudio, nullptr, this),
      m_videoRecv(&CKvAVCommn::PostVideo, nullptr, this),
      m_audioRequestParser(&CKvAVCommn::ParseAudioRequest, nullptr, this),
      m_videoRequestParser(&CKvAVCommn::ParseVideoRequest, nullptr, this),
      m_audioRequestSender(&CKvAVCommn::AudioRetransRequest, &CKvAVCommn::AudioRtt, this),
      m_videoRequestSender(&CKvAVCommn::VideoRetransRequest, &CKvAVCommn::VideoRtt, this) {
    m_reportEvent.SetName("DefaultName");
    m_reportEvent.Create();
    m_thdCreateHandle.SetName("HandleForAvcom");
}

// The report event is closed only after Close, because the report thread waits on it until Close
// stops that thread.
CKvAVCommn::~CKvAVCommn() {
    Close();
    m_reportEvent.Close();
}

// An injected clock replaces the system tick count, so every spacing and silence test here follows
// it.
uint32_t CKvAVCommn::NowMs() const { return m_pClock ? m_pClock->NowMs() : Kv_GetTickCount(); }

// The hooks reach the channels only through Create, so they must be set before it.
void CKvAVCommn::SetSendHooks(KvRtpSendHook audio, KvRtpSendHook video, KvRtpSendHook videoRequest) {
    m_pAudioHook = audio;
    m_pVideoHook = video;
    m_pVideoRequestHook = videoRequest;
}

void CKvAVCommn::SetKeyFrameRequestFunc(KvAVKeyFrameRequestFunc func, void* user) {
    m_pKeyRequestFunc = func;
    m_pKeyRequestUser = user;
}

// Create copies this into m_unReportPeriodMs, and the report thread reads it once.
int CKvAVCommn::ReportPeriodMs() const { return KV_QOS_STAT_PERIOD_MS + KV_REPORT_PERIOD_EXTRA_MS; }

// Returns 1 or 0. A failure of audio, video or the report thread undoes what was made. A failed
// video request channel is only logged and leaves requests off.
int CKvAVCommn::Create(int fecMethod, int fecRatio, int fecGroupSize, void* mediaSendUser, void* deliveryUser,
                       void* requestSendUser) {
    // The send and callback locks, in the order Close takes them.
    CKvMutex videoSend(&m_lockVideoSend);
    CKvMutex audioSend(&m_lockAudioSend);
    CKvMutex videoCallback(&m_lockVideoCallback);
    CKvMutex audioCallback(&m_lockAudioCallback);

    Kv_SRandom(NowMs());
    // The counter starts at a random value seeded from the clock, so the first record number is
    // not fixed.
    m_unRequestCounter.store(Kv_Random32());
    // Zero lets a key-frame request through once NowMs() is at least the spacing. The peer-request
    // filter restarts too.
    m_unLastKeyRequestMs.store(0);
    {
        CKvMutex guard(&m_lockRemoteKey);
        m_bRemoteKeySeen = false;
        m_unLastRemoteKeyMs = 0;
    }
    m_objAudioPros.SetPoolSize(KV_AUDIO_POOL);

    if (!m_objAudioPros.Create(m_nAudioSliceMode, &m_audioRecv, &m_audioRequestSender, m_pAudioHook, mediaSendUser)) {
        KVLOG_ERROR("m_objAudioPros::Create error!!");
        return 0;
    }
    // Reorder depth 0, 50 % redundancy and groups of 8 packets are fixed for audio, whatever the
    // video parameters say.
    m_objAudioPros.SetReorderDepth(0);
    m_nAudioNackOn.store(0);
    m_objAudioPros.SetFecRedundancy(50);
    m_objAudioPros.SetFecGroupSize(8);
    m_pAudioMsgThread = std::make_unique<CKvThreadProcessData2>(&CKvAVCommn::AudioDelivery, this);

    m_objVideoPros.SetPoolSize(KV_VIDEO_POOL);
    // Both callbacks go in before Create. NeedKeyFrame turns the channel's loss signal into a
    // spaced key-frame request, and RemoteKeyFrameRequest filters the peer's requests.
    m_objVideoPros.SetNeedKeyFrameCallback(&CKvAVCommn::NeedKeyFrame, this);
    m_objVideoPros.SetRemoteRequestCallback(&CKvAVCommn::RemoteKeyFrameRequest, this);
    if (!m_objVideoPros.Create(m_nVideoSliceMode, &m_videoRecv, &m_videoRequestSender, m_pVideoHook, mediaSendUser)) {
        m_pAudioMsgThread.reset();
        m_objAudioPros.Close();
        KVLOG_ERROR("m_objVideoPros::Create error!!");
        return 0;
    }
    // fecMethod 1 with fecRatio 20 fixes video redundancy at 20 %. Method 1 with ratio 0 stops
    // parity on both media channels. Any other method lets video redundancy follow the peer's
    // reports.
    if (fecMethod == 1) {
        if (fecRatio != 0) {
            m_objVideoPros.SetFecRedundancy(fecRatio);
        } else {
            // No parity from this side; the decoders keep working.
            m_objVideoPros.EnableFecEncoding(false);
            m_objAudioPros.EnableFecEncoding(false);
        }
    } else {
        m_objVideoPros.EnableAdaptiveRedundancy();
    }
    m_objVideoPros.SetFecGroupSize(fecGroupSize);

    m_objVideoNackPros.SetPoolSize(KV_VIDEO_NACK_POOL);
    // The request channel carries only request records, with no reordering and no FEC either way.
    // If it fails, m_nVideoNackUp stays 0 and the media channels are kept.
    if (m_objVideoNackPros.Create(0, &m_videoRequestParser, nullptr, m_pVideoRequestHook, requestSendUser)) {
        m_nVideoNackUp.store(1);
        m_objVideoNackPros.SetReorderDepth(0);
        m_objVideoNackPros.EnableFecDecoding(false);
        m_objVideoNackPros.EnableFecEncoding(false);
    } else {
        KVLOG_ERROR("Create Video Nack Rtp Com Failed!!");
        m_nVideoNackUp.store(0);
    }

    m_pVideoMsgThread = std::make_unique<CKvThreadProcessData2>(&CKvAVCommn::VideoDelivery, this);
    m_reportEvent.Reset();
    m_unReportPeriodMs = static_cast<uint32_t>(ReportPeriodMs());
    m_ullNackPasses.store(0);
    // A new link has not heard its peer: as if last heard two periods ago.
    m_ullPeerReportsSeen.store(m_objVideoNackPros.ReportsReceived());
    // Worked: with a 1000 ms period this stores now − 2000, so the first PeerUnheard check already
    // finds 2000 ≥ 2000 when its other conditions hold.
    m_unPeerHeardMs.store(NowMs() - 2 * m_unReportPeriodMs);
    m_bStopped.store(false, std::memory_order_release);
    // The thread starts only after m_bStopped is cleared, or its loop would end at once. On
    // failure, every channel and thread made above is closed and the deliver pointers are cleared.
    if (!m_thdCreateHandle.Create(&CKvAVCommn::ReportThreadBody, &CKvAVCommn::ReportThreadStop, this)) {
        m_bStopped.store(true, std::memory_order_release);
        m_pVideoMsgThread.reset();
        m_pAudioMsgThread.reset();
        m_objVideoPros.Close();
        m_objAudioPros.Close();
        KVLOG_ERROR("m_thdCreateHandle::Create error!!");
        m_objVideoNackPros.Close();
        m_objAudioNackPros.Close();
        m_nVideoNackUp.store(0);
        m_pVideoDeliver.store(nullptr);
        m_pAudioDeliver.store(nullptr);
        return 0;
    }

    // Delivery functions are published last. While a pointer is null, a message thread hands units
    // to OnAudioUnit/OnVideoUnit.
    m_pVideoDeliver.store(m_pPendingVideoDeliver);
    m_pAudioDeliver.store(m_pPendingAudioDeliver);
    m_pDeliverUser.store(deliveryUser);
    KVLOG_INFO("Create AVCom with params: FecMethod:%d  FecRatio:%d  FecGroupSize:%d!", fecMethod, fecRatio,
               fecGroupSize);
    KVLOG_DEBUG("RecvFuncV:%p RecvFuncA:%p RecvObj:%p SendFuncV:%p  SendFuncA:%p SendObj:%p!!",
                reinterpret_cast<void*>(m_pPendingVideoDeliver), reinterpret_cast<void*>(m_pPendingAudioDeliver),
                deliveryUser, reinterpret_cast<void*>(m_pVideoHook), reinterpret_cast<void*>(m_pAudioHook),
                mediaSendUser);
    return 1;
}

void CKvAVCommn::Close() {
    // All ten locks in one fixed order, so that no entry point is inside the
    // communicator while it is taken down. The input locks come before the
    // callback locks because a receive thread posts a unit (callback lock)
    // while it holds its input lock.
    m_lockVideoSend.Lock();
    m_lockAudioSend.Lock();
    m_lockVideoInput.Lock();
    m_lockAudioInput.Lock();
    m_lockAudioRequestInput.Lock();
    m_lockVideoRequestInput.Lock();
    m_lockVideoCallback.Lock();
    m_lockAudioCallback.Lock();
    m_lockVideoDelivery.Lock();
    m_lockAudioDelivery.Lock();
    m_bStopped.store(true, std::memory_order_release);
    // A message thread that passed its stopped test before this point waits
    // for its delivery lock; let it through (it sees `stopped` and returns),
    // or stopping that thread below would wait for it forever.
    m_lockAudioDelivery.Unlock();
    m_lockVideoDelivery.Unlock();

    // The post ends the report thread's current wait, so closing that thread does not last up to a
    // full period.
    m_reportEvent.Post();
    m_thdCreateHandle.Close();
    m_objVideoPros.Close();
    m_pVideoMsgThread.reset();
    m_objAudioPros.Close();
    m_pAudioMsgThread.reset();
    m_nAudioNackOn.store(0);
    m_nVideoNackUp.store(0);
    m_objVideoNackPros.Close();
    m_objAudioNackPros.Close();
    m_pVideoDeliver.store(nullptr);
    m_pAudioDeliver.store(nullptr);

    m_lockAudioCallback.Unlock();
    m_lockVideoCallback.Unlock();
    m_lockVideoRequestInput.Unlock();
    m_lockAudioRequestInput.Unlock();
    m_lockAudioInput.Unlock();
    m_lockVideoInput.Unlock();
    m_lockAudioSend.Unlock();
    m_lockVideoSend.Unlock();
}

// Returns 1 when the channel took the datagram (InputRtpData returned 0) and 0 otherwise. Once
// stopped, all input is refused.
int CKvAVCommn::AudioInput(int length, uint8_t* datagram) {
    CKvMutex guard(&m_lockAudioInput);
    if (IsStopped()) return 0;
    return m_objAudioPros.InputRtpData(datagram, length) == 0 ? 1 : 0;
}

int CKvAVCommn::VideoInput(int length, uint8_t* datagram) {
    CKvMutex guard(&m_lockVideoInput);
    if (IsStopped()) return 0;
    // Retransmissions are asked for only while the peer's reports arrive on
    // the request channel.
    m_objVideoPros.SetNackAllowed(m_objVideoNackPros.IsReportReceived());
    return m_objVideoPros.InputRtpData(datagram, length) == 0 ? 1 : 0;
}

int CKvAVCommn::VideoRequestInput(int length, uint8_t* datagram) {
    CKvMutex guard(&m_lockVideoRequestInput);
    // Request datagrams are refused after Close, or when the request channel failed to come up at
    // Create.
    if (IsStopped() || !IsVideoRequestChannelUp()) return 0;
    return m_objVideoNackPros.InputRtpData(datagram, length) == 0 ? 1 : 0;
}

int CKvAVCommn::AudioRequestInput(int length, uint8_t* datagram) {
    CKvMutex guard(&m_lockAudioRequestInput);
    // Create and Close clear m_nAudioNackOn, so audio request input stays refused unless something
    // else sets it.
    if (IsStopped() || !m_nAudioNackOn.load()) return 0;
    return m_objAudioNackPros.InputRtpData(datagram, length) == 0 ? 1 : 0;
}

void CKvAVCommn::EnableVideoNack(int on) {
    m_nVideoNackOn.store(on ? 1 : 0);
    // m_nVideoNackOn gates ParseRequest, ReportPass and PeerUnheard; the media channel gets the
    // same switch.
    m_objVideoPros.SetNackEnabled(on != 0);
    KVLOG_INFO("Nack for video is:%s!", on ? "enable" : "disable");
}

void CKvAVCommn::EnableAudioNack() { KVLOG_WARN("Nack for audio is no longer supported!"); }

void CKvAVCommn::EnableDynamicFecGroup() {
    m_objVideoPros.EnableFrameAlignedGroups(true);
    KVLOG_INFO("Dynamic Fec Group size for video is:%s!", "enable");
}

void CKvAVCommn::SendRequestRecord(uint32_t type, uint16_t first, uint16_t last) {
    uint8_t record[KV_REQUEST_RECORD_LEN];
    // The number grows for every record made, sent or not.
    KvRequest_Write(record, m_unRequestCounter.fetch_add(1), type, first, last);
    // After Close, or without a request channel, the record is still made and numbered but then
    // dropped.
    if (IsStopped() || !IsVideoRequestChannelUp()) return;
    // Each record goes out KV_REQUEST_COPIES times with the same number. m_ullRecordsSent counts
    // each copy that SendBlock accepted.
    for (int k = 0; k < KV_REQUEST_COPIES; ++k) {
        if (m_objVideoNackPros.SendBlock(record, KV_REQUEST_RECORD_LEN, 0, 0))
            m_ullRecordsSent.fetch_add(1, std::memory_order_relaxed);
    }
}

void CKvAVCommn::SendKeyFrameRequest() {
    CKvMutex guard(&m_lockKeyRequest);
    const uint32_t now = NowMs();
    // Unsigned subtraction keeps the spacing correct across a tick wrap. A request inside the
    // spacing is dropped, not queued.
    if (now - m_unLastKeyRequestMs.load() < KV_KEY_FRAME_REQUEST_SPACING_MS) return;
    SendRequestRecord(KV_REQUEST_TYPE_KEY_FRAME, 0, 0);
    m_ullKeyRequests.fetch_add(1, std::memory_order_relaxed);
    KVLOG_INFO("Send Idr request to remote!");
    // The time is stored only for a request that passed the spacing, so dropped ones do not extend
    // the wait.
    m_unLastKeyRequestMs.store(now);
}

void CKvAVCommn::VideoRetransRequest(void* self, uint16_t first, uint16_t last) {
    static_cast<CKvAVCommn*>(self)->SendRequestRecord(KV_REQUEST_TYPE_RETRANS, first, last);
}

int CKvAVCommn::VideoRtt(void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    // Returns 0 when the request channel is down; otherwise it returns the round-trip time
    // measured by that channel's reports.
    return c->IsVideoRequestChannelUp() ? c->m_objVideoNackPros.RttMs() : 0;
}

void CKvAVCommn::AudioRetransRequest(void* self, uint16_t first, uint16_t last) {
    auto* c = static_cast<CKvAVCommn*>(self);
    if (!c->m_nAudioNackOn.load()) return;  // audio retransmission is not supported
    uint8_t record[KV_REQUEST_RECORD_LEN];
    // Audio and video records draw on one shared number sequence.
    KvRequest_Write(record, c->m_unRequestCounter.fetch_add(1), KV_REQUEST_TYPE_RETRANS, first, last);
    for (int k = 0; k < KV_REQUEST_COPIES; ++k) c->m_objAudioNackPros.SendBlock(record, KV_REQUEST_RECORD_LEN, 0, 0);
}

int CKvAVCommn::AudioRtt(void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    return c->m_nAudioNackOn.load() ? c->m_objAudioNackPros.RttMs() : 0;
}

void CKvAVCommn::NeedKeyFrame(void* self) { static_cast<CKvAVCommn*>(self)->SendKeyFrameRequest(); }

void CKvAVCommn::RemoteKeyFrameRequest(void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    {
        // A key frame costs the sender many packets: requests closer together
        // than the spacing (forged ones, or a peer in a loop) are dropped.
        CKvMutex guard(&c->m_lockRemoteKey);
        const uint32_t now = c->NowMs();
        // m_bRemoteKeySeen lets the first request through whatever the clock reads. Later ones
        // within KV_REMOTE_KEY_FRAME_SPACING_MS of the last one passed are counted and dropped,
        // and they do not move that time.
        if (c->m_bRemoteKeySeen && now - c->m_unLastRemoteKeyMs < KV_REMOTE_KEY_FRAME_SPACING_MS) {
            c->m_ullRemoteKeyDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        c->m_bRemoteKeySeen = true;
        c->m_unLastRemoteKeyMs = now;
    }
    c->m_ullRemoteKeyPassed.fetch_add(1, std::memory_order_relaxed);
    // The application's function runs outside m_lockRemoteKey, so it does not hold up the next
    // request's check.
    if (c->m_pKeyRequestFunc) c->m_pKeyRequestFunc(c->m_pKeyRequestUser);
}

int CKvAVCommn::PostAudio(void* self, int length, const uint8_t* data) {
    auto* c = static_cast<CKvAVCommn*>(self);
    CKvMutex guard(&c->m_lockAudioCallback);
    // The callback lock keeps Close from releasing the message thread during a post. Returns 0
    // when no message thread exists.
    return c->m_pAudioMsgThread ? c->m_pAudioMsgThread->PostData(length, data) : 0;
}

int CKvAVCommn::PostVideo(void* self, int length, const uint8_t* data) {
    auto* c = static_cast<CKvAVCommn*>(self);
    CKvMutex guard(&c->m_lockVideoCallback);
    return c->m_pVideoMsgThread ? c->m_pVideoMsgThread->PostData(length, data) : 0;
}

int CKvAVCommn::AudioDelivery(int length, unsigned char* data, void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    // Stopped is tested before the lock so a thread does not queue behind Close. It is tested
    // again after, because Close may have stopped the link during the wait.
    if (c->IsStopped()) return 0;
    CKvMutex guard(&c->m_lockAudioDelivery);
    if (c->IsStopped()) return 0;
    // A delivery function set at Create gets the unit with the user pointer given then; without
    // one, OnAudioUnit gets it.
    if (KvAVDeliverFunc f = c->m_pAudioDeliver.load())
        f(length, data, c->m_pDeliverUser.load());
    else
        c->OnAudioUnit(length, data);
    return 0;
}

int CKvAVCommn::VideoDelivery(int length, unsigned char* data, void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    if (c->IsStopped()) return 0;
    CKvMutex guard(&c->m_lockVideoDelivery);
    if (c->IsStopped()) return 0;
    if (KvAVDeliverFunc f = c->m_pVideoDeliver.load())
        f(length, data, c->m_pDeliverUser.load());
    else
        c->OnVideoUnit(length, data);
    return 0;
}

// These are empty here, so units with no delivery function go nowhere.
void CKvAVCommn::OnAudioUnit(int, uint8_t*) {}
void CKvAVCommn::OnVideoUnit(int, uint8_t*) {}

int CKvAVCommn::ParseVideoRequest(void* self, int length, const uint8_t* data) {
    return static_cast<CKvAVCommn*>(self)->ParseRequest(true, length, data);
}
int CKvAVCommn::ParseAudioRequest(void* self, int length, const uint8_t* data) {
    return static_cast<CKvAVCommn*>(self)->ParseRequest(false, length, data);
}

// Returns 1 only for a record handed to a media channel; every other path returns 0.
int CKvAVCommn::ParseRequest(bool video, int length, const uint8_t* data) {
    if (video) {
        if (!m_nVideoNackOn.load() || !IsVideoRequestChannelUp()) return 0;
    } else if (!m_nAudioNackOn.load() || !m_nAudioRequestInputOn.load()) {
        return 0;
    }
    // Only whole request records are read. Any other length, such as a block one byte short, is
    // logged and dropped.
    if (length != KV_REQUEST_RECORD_LEN) {
        if (video)
            KVLOG_ERROR("Recv invalid video nack request len:%d!", length);
        else
            KVLOG_ERROR("Recv invalid audio nack request len:%d!", length);
        return 0;
    }
    // Checks the two constant fields that KvRequest_Write puts at offsets 0 and 12. Number, type
    // and range are left to RequestIntake.
    if (KvLe_Get32(data) != KV_REQUEST_MAGIC || KvLe_Get32(data + 12) != 1) {
        if (video)
            KVLOG_ERROR("Recv invalid video nack request crc:%x!", KvLe_Get32(data));
        else
            KVLOG_ERROR("Recv invalid audio nack request crc:%x!", KvLe_Get32(data));
        return 0;
    }
    if (IsStopped()) return 0;
    // Counting starts after the checks, so m_ullRequestsReceived holds only well-formed records,
    // answered or not.
    m_ullRequestsReceived.fetch_add(1, std::memory_order_relaxed);
    if (!m_bAnswerRequests) {
        // Nothing to resend and no pictures to make: answering would only
        // turn forged records into traffic towards whoever they name.
        m_ullRequestsIgnored.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    (video ? m_objVideoPros : m_objAudioPros).RequestIntake(data);
    // The post ends the report thread's wait, so a report pass follows the request at once rather
    // than at the period's end.
    m_reportEvent.Post();
    return 1;
}

void CKvAVCommn::ReportPass() {
    m_ullReportPasses.fetch_add(1, std::memory_order_relaxed);
    // Audio request reports go out only while both audio switches are on.
    if (m_nAudioNackOn.load() && m_nAudioRequestInputOn.load()) m_objAudioNackPros.SendReport();
    if (IsVideoRequestChannelUp() && m_nVideoNackOn.load()) {
        // Passes are counted only while video NACK is on. If KV_NACK_SILENCE_WARN_PASSES were 10,
        // passes 10, 20 and 30 would warn until the peer's first report arrives.
        const uint64_t pass = m_ullNackPasses.fetch_add(1) + 1;
        if (pass % KV_NACK_SILENCE_WARN_PASSES == 0 && !m_objVideoNackPros.IsReportReceived())
            KVLOG_WARN("Remote maybe close video nack!!!");
        m_objVideoNackPros.SendReport();
    }
    // Media-channel reports go out on every pass, whatever the request channels do.
    m_objAudioPros.SendReport();
    m_objVideoPros.SendReport();
}

// Returns true while answering is on, the video request channel is up with NACK on, and its
// received-report count has not changed for two report periods. Any change restarts that timer at
// now.
bool CKvAVCommn::PeerUnheard() {
    if (!m_bAnswerRequests || !IsVideoRequestChannelUp() || !m_nVideoNackOn.load()) return false;
    const uint64_t heard = m_objVideoNackPros.ReportsReceived();
    const uint32_t now = NowMs();
    if (heard != m_ullPeerReportsSeen.load()) {
        m_ullPeerReportsSeen.store(heard);
        m_unPeerHeardMs.store(now);
        return false;
    }
    // Worked: with a 1000 ms period, a report last counted at t=5000 makes the peer unheard from
    // t=7000 on.
    return now - m_unPeerHeardMs.load() >= 2 * m_unReportPeriodMs;
}

// Sends one extra request-channel report while the peer is unheard, and returns whether it did.
bool CKvAVCommn::UnheardReportPass() {
    if (IsStopped() || !PeerUnheard()) return false;
    m_objVideoNackPros.SendReport();
    m_ullUnheardReports.fetch_add(1, std::memory_order_relaxed);
    return true;
}

int CKvAVCommn::ReportThreadBody(void* self) {
    auto* c = static_cast<CKvAVCommn*>(self);
    const uint32_t period = c->m_unReportPeriodMs;
    while (!c->IsStopped()) {
        c->ReportPass();
        // Wait for the next full pass, in short steps while the peer is
        // unheard; a post (a request came in, or Close) ends the wait early.
        uint32_t waited = 0;
        bool posted = false;
        while (waited < period && !posted) {
            uint32_t step = period - waited;
            // Worked: if the period were 1000 ms and KV_UNHEARD_REPORT_PERIOD_MS were 250, an
            // unheard peer gets 250 ms waits with an extra report after the first three, then the
            // full pass at 1000 ms.
            if (c->PeerUnheard()) step = std::min(step, KV_UNHEARD_REPORT_PERIOD_MS);
            posted = c->m_reportEvent.WaitTime(step);
            waited += step;
            // No extra report is sent once the period is used up, since the full pass that follows
            // sends one on the same channel.
            if (!posted && waited < period) c->UnheardReportPass();
        }
        // A post while running (an incoming request) starts the next pass at once; a post from
        // Close ends the loop.
        if (posted && c->IsStopped()) break;
    }
    return 0;
}

// Wakes the report thread from its wait so that it sees `stopped` without sleeping out the period.
void CKvAVCommn::ReportThreadStop(void* self) { static_cast<CKvAVCommn*>(self)->m_reportEvent.Post(); }

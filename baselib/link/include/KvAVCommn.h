#pragma once
// CKvAVCommn: the transport of one media process. It owns the four channels,
// feeds received datagrams into them, hands received units upward through
// two message threads, sends the request records that ask the peer for
// retransmissions and key frames, answers the peer's requests from the video
// channel's retransmission store (only on a link that sends media: see
// SetAnswerRequests), and keeps the report exchange going.
//
//   name        type  store  mode   pool   socket
//   "Audio"      12     0    data    200   audio (P)
//   "AudioNack"  24     0    -       -     none (constructed, never created)
//   "Video"      14   900    slice  1600   video (P + 2)
//   "VideoNack"  24     0    data    200   video request (P + 3)
//
// Request record (20 bytes, little-endian, the data of a data block on a
// request channel; sent three times, repeats dropped by request number):
//
//    0 magic 0xFABC1234 | 4 request number | 8 type (0 retransmit, 1 key frame)
//   12 1 | 16 first sequence number (16) | 18 last sequence number (16)
//
// Threads that enter: the three socket receive threads (the inputs, and the
// request callbacks of the reordering stage and FEC decoder that run inside
// them), the two message threads (delivery) and the report thread
// "HandleForAvcom". Each entry point holds its own lock; Close takes all ten
// in one order: send, input, request input, callback, delivery.
//
// The same class serves the sending half (KvAVSender): it sends media through
// the channels and answers the receiver's requests.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KvEvent.h"
#include "KvMessage.h"
#include "KvMutex.h"
#include "KvRTPSliceCommn.h"
#include "KvThread.h"

namespace kv {
class Clock;
}

constexpr uint32_t KV_REQUEST_MAGIC = 0xFABC1234;
constexpr int KV_REQUEST_RECORD_LEN = 20;
constexpr int KV_REQUEST_TYPE_RETRANS = 0;
constexpr int KV_REQUEST_TYPE_KEY_FRAME = 1;
constexpr int KV_REQUEST_COPIES = 3;
constexpr uint32_t KV_KEY_FRAME_REQUEST_SPACING_MS = 1000;
// The peer's key-frame requests are passed on at most once per this time.
constexpr uint32_t KV_REMOTE_KEY_FRAME_SPACING_MS = 500;
constexpr int KV_REPORT_PERIOD_EXTRA_MS = 100;
// A link that answers requests and has not heard its peer on the video
// request channel (never, or not for two report periods) reports there this
// often between its full passes: a receiver that joins a running stream can
// send nothing until a report tells it where the request channel is, and
// waits for its first picture until then.
constexpr uint32_t KV_UNHEARD_REPORT_PERIOD_MS = 100;
constexpr int KV_NACK_SILENCE_WARN_PASSES = 300;

constexpr int KV_AUDIO_POOL = 200;
constexpr int KV_VIDEO_POOL = 1600;
constexpr int KV_VIDEO_NACK_POOL = 200;
constexpr int KV_VIDEO_STORE_SLOTS = 900;

// A received unit handed to the media process: (length, unit, user).
typedef int (*KvAVDeliverFunc)(int length, uint8_t* unit, void* user);
// The peer asked for a key frame.
typedef void (*KvAVKeyFrameRequestFunc)(void* user);

// Builds a request record. `out` needs 20 bytes.
void KvRequest_Write(uint8_t* out, uint32_t number, uint32_t type, uint16_t first, uint16_t last);

// Receive processes: slot 1 takes (length, data) of a delivered block, slot 2 notifies.
class CKvAudioReciveProcess : public CKvCommReciveProcess {
public:
    using CKvCommReciveProcess::CKvCommReciveProcess;
};
class CKvVideoReciveProcess : public CKvCommReciveProcess {
public:
    using CKvCommReciveProcess::CKvCommReciveProcess;
};

class CKvAVCommn {
public:
    explicit CKvAVCommn(kv::Clock* clock = nullptr);
    virtual ~CKvAVCommn();
    CKvAVCommn(const CKvAVCommn&) = delete;
    CKvAVCommn& operator=(const CKvAVCommn&) = delete;

    // The send hooks of the audio, video and video request channels (before Create).
    void SetSendHooks(KvRtpSendHook audio, KvRtpSendHook video, KvRtpSendHook videoRequest);
    // Delivery callbacks and their user value (before Create; Close forgets them).
    void SetVideoDeliverFunc(KvAVDeliverFunc func) { m_pPendingVideoDeliver = func; }
    void SetAudioDeliverFunc(KvAVDeliverFunc func) { m_pPendingAudioDeliver = func; }
    // Who hears the peer's key-frame requests (a link that sends video).
    void SetKeyFrameRequestFunc(KvAVKeyFrameRequestFunc func, void* user);
    // Whether the peer's request records are answered (before Create). Off by
    // default: a receive-only link has nothing the peer could be missing, so
    // it neither resends nor passes key-frame requests on.
    void SetAnswerRequests(bool on) { m_bAnswerRequests = on; }

    // 1 / 0.
    int Create(int fecMethod, int fecRatio, int fecGroupSize, void* mediaSendUser, void* deliveryUser,
               void* requestSendUser);
    void Close();

    // Channel inputs: 1 when the channel's intake took the datagram.
    int AudioInput(int length, uint8_t* datagram);
    int VideoInput(int length, uint8_t* datagram);
    int VideoRequestInput(int length, uint8_t* datagram);
    int AudioRequestInput(int length, uint8_t* datagram);

    // Asks the peer for a key frame, at most once per second.
    void SendKeyFrameRequest();
    void EnableVideoNack(int on);
    void EnableAudioNack();
    void EnableDynamicFecGroup();

    bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }
    bool IsVideoRequestChannelUp() const { return m_nVideoNackUp.load(std::memory_order_acquire) != 0; }
    int ReportPeriodMs() const;

    // The channels (statistics, and the media send path of the sending half).
    CKvRTPSliceCommn& AudioChannel() { return m_objAudioPros; }
    CKvRTPSliceCommn& VideoChannel() { return m_objVideoPros; }
    CKvRTPSliceCommn& VideoNackChannel() { return m_objVideoNackPros; }
    const CKvRTPSliceCommn& AudioChannel() const { return m_objAudioPros; }
    const CKvRTPSliceCommn& VideoChannel() const { return m_objVideoPros; }
    const CKvRTPSliceCommn& VideoNackChannel() const { return m_objVideoNackPros; }

    // Counters (any thread).
    uint64_t RequestRecordsSent() const { return m_ullRecordsSent.load(std::memory_order_relaxed); }
    uint64_t KeyFrameRequestsMade() const { return m_ullKeyRequests.load(std::memory_order_relaxed); }
    uint64_t RequestsReceived() const { return m_ullRequestsReceived.load(std::memory_order_relaxed); }
    // Request records dropped because this link answers none.
    uint64_t RequestsIgnored() const { return m_ullRequestsIgnored.load(std::memory_order_relaxed); }
    // The peer's key-frame requests passed on, and those dropped for coming
    // too soon after the last one.
    uint64_t RemoteKeyFramesPassed() const { return m_ullRemoteKeyPassed.load(std::memory_order_relaxed); }
    uint64_t RemoteKeyFramesDropped() const { return m_ullRemoteKeyDropped.load(std::memory_order_relaxed); }
    uint64_t ReportPasses() const { return m_ullReportPasses.load(std::memory_order_relaxed); }

    // One pass of the report thread (also what the thread runs every period).
    void ReportPass();
    // Whether this link answers requests and has not heard the peer's
    // reports on the video request channel, never or for two report periods
    // (report thread; tests).
    bool PeerUnheard();
    // Between full passes: the request channel's report alone, sent only
    // while the peer is unheard. true when it was sent.
    bool UnheardReportPass();
    // Reports sent by UnheardReportPass.
    uint64_t UnheardReports() const { return m_ullUnheardReports.load(std::memory_order_relaxed); }

protected:
    // Units when no delivery callback is set: slot 1 audio, slot 2 video.
    virtual void OnAudioUnit(int length, uint8_t* unit);
    virtual void OnVideoUnit(int length, uint8_t* unit);

private:
    // Receive-process callbacks.
    static int PostAudio(void* self, int length, const uint8_t* data);
    static int PostVideo(void* self, int length, const uint8_t* data);
    static int ParseVideoRequest(void* self, int length, const uint8_t* data);
    static int ParseAudioRequest(void* self, int length, const uint8_t* data);
    // Request-sender callbacks.
    static void VideoRetransRequest(void* self, uint16_t first, uint16_t last);
    static int VideoRtt(void* self);
    static void AudioRetransRequest(void* self, uint16_t first, uint16_t last);
    static int AudioRtt(void* self);
    // Channel key-frame hooks.
    static void NeedKeyFrame(void* self);
    static void RemoteKeyFrameRequest(void* self);
    // Message-thread handlers.
    static int AudioDelivery(int length, unsigned char* data, void* self);
    static int VideoDelivery(int length, unsigned char* data, void* self);
    // Report thread.
    static int ReportThreadBody(void* self);
    static void ReportThreadStop(void* self);

    int ParseRequest(bool video, int length, const uint8_t* data);
    void SendRequestRecord(uint32_t type, uint16_t first, uint16_t last);
    uint32_t NowMs() const;

    kv::Clock* m_pClock;  // not owned; none = process-wide clock

    CKvThread m_thdCreateHandle;  // "HandleForAvcom"; owner thread
    CKvRTPSliceCommn m_objAudioPros;
    CKvRTPSliceCommn m_objAudioNackPros;
    CKvRTPSliceCommn m_objVideoPros;
    CKvRTPSliceCommn m_objVideoNackPros;
    std::atomic<int> m_nAudioNackOn{0};   // always 0: audio retransmission is not supported
    std::atomic<int> m_nVideoNackUp{0};   // "VideoNack" was created; set by Create, cleared by Close

    CKvAudioReciveProcess m_audioRecv;
    CKvVideoReciveProcess m_videoRecv;
    CKvAudioReciveProcess m_audioRequestParser;
    CKvVideoReciveProcess m_videoRequestParser;
    CKvNeedRemoteRetransRequest m_audioRequestSender;
    CKvNeedRemoteRetransRequest m_videoRequestSender;

    // The ten locks.
    CKvMutexX m_lockAudioSend, m_lockVideoSend;
    CKvMutexX m_lockAudioCallback, m_lockVideoCallback;  // held while a unit is posted
    CKvMutexX m_lockAudioInput, m_lockVideoInput;
    CKvMutexX m_lockAudioDelivery, m_lockVideoDelivery;  // held while a unit is delivered
    CKvMutexX m_lockAudioRequestInput, m_lockVideoRequestInput;

    CKvEvent m_reportEvent;  // wakes the report thread
    std::atomic<bool> m_bStopped{true};

    // Delivery: the pending pair is set by the owner before Create, the
    // active pair by Create and cleared by Close (read by the message threads
    // under their delivery lock).
    KvAVDeliverFunc m_pPendingVideoDeliver = nullptr;
    KvAVDeliverFunc m_pPendingAudioDeliver = nullptr;
    std::atomic<KvAVDeliverFunc> m_pVideoDeliver{nullptr};
    std::atomic<KvAVDeliverFunc> m_pAudioDeliver{nullptr};
    std::atomic<void*> m_pDeliverUser{nullptr};
    KvAVKeyFrameRequestFunc m_pKeyRequestFunc = nullptr;  // before Create
    void* m_pKeyRequestUser = nullptr;

    KvRtpSendHook m_pAudioHook = nullptr;  // before Create
    KvRtpSendHook m_pVideoHook = nullptr;
    KvRtpSendHook m_pVideoRequestHook = nullptr;

    std::atomic<int> m_nVideoNackOn{0};         // set by the terminal; survives Close
    std::atomic<int> m_nAudioRequestInputOn{0}; // never set
    int m_nVideoSliceMode = 1;
    int m_nAudioSliceMode = 0;
    std::atomic<uint32_t> m_unRequestCounter{0};
    std::atomic<uint32_t> m_unLastKeyRequestMs{0};
    CKvMutexX m_lockKeyRequest;  // makes the spacing test and update one step

    std::unique_ptr<CKvThreadProcessData2> m_pAudioMsgThread;  // made by Create, freed by Close
    std::unique_ptr<CKvThreadProcessData2> m_pVideoMsgThread;

    uint32_t m_unReportPeriodMs = 500;       // read by the report thread at its start
    std::atomic<uint64_t> m_ullNackPasses{0};  // report passes that reported on "VideoNack"
    std::atomic<uint64_t> m_ullRecordsSent{0};
    std::atomic<uint64_t> m_ullKeyRequests{0};
    std::atomic<uint64_t> m_ullRequestsReceived{0};
    std::atomic<uint64_t> m_ullRequestsIgnored{0};
    bool m_bAnswerRequests = false;                // owner, before Create
    CKvMutexX m_lockRemoteKey;                     // the spacing test and update of the peer's key-frame requests
    bool m_bRemoteKeySeen = false;                 // guarded by m_lockRemoteKey
    uint32_t m_unLastRemoteKeyMs = 0;              // guarded by m_lockRemoteKey
    std::atomic<uint64_t> m_ullRemoteKeyPassed{0};
    std::atomic<uint64_t> m_ullRemoteKeyDropped{0};
    std::atomic<uint64_t> m_ullReportPasses{0};
    // The peer's request-channel reports counted when last looked at, and
    // when that count last grew (PeerUnheard; Create sets it two periods back).
    std::atomic<uint64_t> m_ullPeerReportsSeen{0};
    std::atomic<uint32_t> m_unPeerHeardMs{0};
    std::atomic<uint64_t> m_ullUnheardReports{0};
};

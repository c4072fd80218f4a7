#pragma once
// CKvAVSender: the sending half of the UDP media link, the mirror image of
// the receive link, built from the same communicator and channel classes so
// that the wire format has one implementation on each side.
//
//   SendVideoFrame -> fragments of <= 900 bytes, each a media unit (36-byte
//                     header) -> slice block on "Video" (frame-aligned FEC
//                     groups, retransmission store) -> socket -> peer P + 2
//   SendAudioFrame -> one media unit -> data block on "Audio" -> peer P
//   report thread  -> reports on "Audio", "Video" and "VideoNack" (peer P + 3)
//   peer P + 3     -> request records -> retransmission store of "Video"
//                     (resent while sending), key-frame requests -> callback
//
// An optional impairment seam sits between the channels and the sockets:
// seeded loss (in runs of up to `burst`), duplication and reordering (a
// datagram held back behind the next one of its socket), optionally after a
// clean start of datagrams left untouched. Resent packets pass the seam too.
//
// Threads: the media send calls come from one application thread; the
// communicator's report thread and the three socket threads of this sender
// run inside. Open and Close belong to the owner.
#include <atomic>
#include <cstdint>

#include "KvAVCommn.h"
#include "KvCommon.h"
#include "KvMutex.h"
#include "KvRTPComm.h"
#include "KvThread.h"

namespace kv {
class Clock;
}

struct KvImpairment {
    double lossPct = 0;     // chance that a loss run starts at a datagram
    int burst = 1;          // longest loss run (runs are 1..burst datagrams)
    double dupPct = 0;      // chance that a datagram is sent twice
    double reorderPct = 0;  // chance that a datagram is held back behind the next one
    uint32_t seed = 1;
    uint32_t cleanStart = 0;  // datagrams sent untouched before the impairment begins
    bool Active() const { return lossPct > 0 || dupPct > 0 || reorderPct > 0; }
};

struct KvSenderOptions {
    const char* peerIp = "127.0.0.1";  // the receiver
    uint16_t peerPort = 0;             // its media port P
    const char* localIp = "";          // where this sender's sockets bind ("" = any)
    int fecMethod = 1;                 // 1: fixed redundancy; else follow the receiver's reports
    int fecRatio = 30;                 // percent; 0 = no parity
    int fecGroupSize = 28;
    KvImpairment impairment;
};

constexpr uint32_t KV_SENDER_FRAGMENT = KV_VIDEO_FRAGMENT_MAX;  // media bytes per video unit
constexpr uint32_t KV_SENDER_AUDIO_MAX = KV_VIDEO_FRAGMENT_MAX - 1;

class CKvAVSender {
public:
    explicit CKvAVSender(kv::Clock* clock = nullptr);
    virtual ~CKvAVSender();
    CKvAVSender(const CKvAVSender&) = delete;
    CKvAVSender& operator=(const CKvAVSender&) = delete;

    // Who hears the receiver's key-frame requests (before Open).
    void SetKeyFrameRequestFunc(KvAVKeyFrameRequestFunc func, void* user);

    // Sockets, communicator, socket threads. 1 / 0 (logged).
    int Open(const KvSenderOptions& options);
    void Close();
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }

    // One access unit, split into fragments of at most 900 bytes. 1 when every
    // fragment was handed to the channel.
    int SendVideoFrame(const uint8_t* frame, int length, uint32_t ptsMs);
    // One audio frame (less than 900 bytes). 1 / 0.
    int SendAudioFrame(const uint8_t* frame, int length, uint32_t ptsMs);

    struct Stats {
        std::atomic<uint64_t> videoFrames{0};
        std::atomic<uint64_t> videoUnits{0};
        std::atomic<uint64_t> audioFrames{0};
        std::atomic<uint64_t> datagrams{0};       // handed to the seam
        std::atomic<uint64_t> impaired{0};        // of those, after the clean start
        std::atomic<uint64_t> dropped{0};         // lost in the seam
        std::atomic<uint64_t> duplicated{0};
        std::atomic<uint64_t> reordered{0};
        std::atomic<uint64_t> parity{0};          // FEC parity datagrams
        std::atomic<uint64_t> retransmitted{0};   // resent from the store
        std::atomic<uint64_t> received{0};        // datagrams taken from the receiver
        std::atomic<uint64_t> foreign{0};         // datagrams from anyone else, dropped
    };
    const Stats& GetStats() const { return m_stats; }
    CKvAVCommn& Avcom() { return m_Avcom; }
    uint16_t LocalPort(KvUdpChannel c) const { return m_usLocalPort[c]; }

private:
    struct Held {
        bool present = false;
        int length = 0;
        uint8_t bytes[KV_UDP_RECV_BUFFER];
    };
    static int SendAudioHook(int length, const uint8_t* bytes, void* self);
    static int SendVideoHook(int length, const uint8_t* bytes, void* self);
    static int SendRequestHook(int length, const uint8_t* bytes, void* self);
    static int RecvThread(void* self, void* channel);
    static void StopThread(void* self, void* channel);
    int Send(KvUdpChannel c, int length, const uint8_t* bytes);
    int Wire(KvUdpChannel c, int length, const uint8_t* bytes);
    double Draw();  // 0..100 from the seeded generator; under m_seamLock

    kv::Clock* m_pClock;
    CKvAVCommn m_Avcom;

    // Sockets: made by Open, closed by Close (owner); the threads and hooks
    // read them in between.
    int m_nSocket[KV_UDP_CHANNELS] = {-1, -1, -1};
    uint16_t m_usLocalPort[KV_UDP_CHANNELS] = {};
    uint32_t m_unPeerIp = 0;                        // network order; set by Open
    uint16_t m_usPeerPort[KV_UDP_CHANNELS] = {};
    std::atomic<int> m_nReceiving[KV_UDP_CHANNELS];
    CKvThread m_thread[KV_UDP_CHANNELS];
    std::atomic<bool> m_bOpen{false};

    // The seam: guarded by m_seamLock (hooks run on several threads).
    CKvMutexX m_seamLock;
    KvImpairment m_impair;
    KvRandom m_random;
    int m_nLossLeft = 0;
    uint32_t m_unPassed = 0;  // datagrams through the seam since Open
    Held m_held[KV_UDP_CHANNELS];

    // Media send path: one application thread at a time (m_sendLock).
    CKvMutexX m_sendLock;
    uint32_t m_unFrameNo = 0;
    uint8_t m_aucUnit[KV_MEDIA_UNIT_HEADER_LEN + KV_SENDER_FRAGMENT];

    KvAVKeyFrameRequestFunc m_pKeyFunc = nullptr;
    void* m_pKeyUser = nullptr;
    Stats m_stats;
};

#pragma once
// CKvRTPBase: the core of one transport channel. It joins the FEC encoder,
// the FEC decoder, the reordering stage and the RTP session into one object,
// owns the channel's packet pool, turns an outgoing payload into an RTP
// packet and passes each in-order, FEC-decoded incoming payload up.
//
//   receive: InputRtpData -> reordering (CKvQos) -> FEC decoder -> BlockDeliver -> receive process
//   send:    Packetise -> FEC encoder (groups, parity, store) -> SendRtpPacket -> send hook
//
// Threads: the receive path runs on the thread that feeds the channel (a
// socket receive thread under the communicator's input lock). Packetise runs
// under the send lock; the FEC encoder has its own lock. Create and Close
// take the pool lock and then the send lock, and run while nobody feeds the
// channel.
#include <atomic>
#include <cstdint>

#include "KvFecDecProcess.h"
#include "KvFecEncProcess.h"
#include "KvMutex.h"
#include "KvPacketBufman.h"
#include "KvQos.h"
#include "KvRtp.h"

namespace kv {
class Clock;
}

constexpr int KV_CHANNEL_DEFAULT_POOL = 600;
constexpr int KV_CHANNEL_MIN_POOL = 200;
constexpr int KV_CHANNEL_MAX_POOL = 3000;
constexpr uint32_t KV_CHANNEL_SCRATCH_ROOM = 1504;

// Takes the payload of each delivered block: slot 1 data (length, data),
// slot 2 notify.
class CKvCommReciveProcess {
public:
    typedef int (*DataFunc)(void* user, int length, const uint8_t* data);
    typedef int (*NotifyFunc)(void* user);

    CKvCommReciveProcess(DataFunc data = nullptr, NotifyFunc notify = nullptr, void* user = nullptr)
        : m_pData(data), m_pNotify(notify), m_pUser(user) {}
    virtual ~CKvCommReciveProcess() = default;
    virtual int Data(int length, const uint8_t* data) { return m_pData ? m_pData(m_pUser, length, data) : 0; }
    virtual int Notify() { return m_pNotify ? m_pNotify(m_pUser) : 0; }

private:
    DataFunc m_pData;
    NotifyFunc m_pNotify;
    void* m_pUser;
};

// Sends retransmission requests for a channel: slot 1 request (first, last),
// slot 2 round-trip time in ms.
class CKvNeedRemoteRetransRequestBase {
public:
    virtual ~CKvNeedRemoteRetransRequestBase() = default;
    virtual void Request(uint16_t first, uint16_t last) = 0;
    virtual int Rtt() = 0;
};

class CKvNeedRemoteRetransRequest : public CKvNeedRemoteRetransRequestBase {
public:
    typedef void (*RequestFunc)(void* user, uint16_t first, uint16_t last);
    typedef int (*RttFunc)(void* user);

    CKvNeedRemoteRetransRequest(RequestFunc request, RttFunc rtt, void* user)
        : m_pRequest(request), m_pRtt(rtt), m_pUser(user) {}
    void Request(uint16_t first, uint16_t last) override {
        if (m_pRequest) m_pRequest(m_pUser, first, last);
    }
    int Rtt() override { return m_pRtt ? m_pRtt(m_pUser) : 0; }

private:
    RequestFunc m_pRequest;
    RttFunc m_pRtt;
    void* m_pUser;
};

class CKvRTPBase : public CKvFecEncProcess, public CKvFecDecProcess, public CKvQos, public CKvRtp {
public:
    // storeSlots: retransmission store of the FEC encoder (0 = none).
    CKvRTPBase(int storeSlots, uint32_t payloadType, const char* name, kv::Clock* clock = nullptr);
    ~CKvRTPBase() override;

    virtual int Create(CKvCommReciveProcess* receive, CKvNeedRemoteRetransRequestBase* requester,
                       KvRtpSendHook hook, void* hookUser);
    virtual void Close();

    // 200..3000 buffers; used by the next Create.
    void SetPoolSize(int n);
    int PoolSize() const { return m_nPoolSize; }

    // Builds one RTP packet around `payload` and hands it to the FEC encoder.
    // `passThrough` travels to the send hook's side unchanged and is not used;
    // sliceCount/sliceIndex steer the encoder's frame-aligned groups. 1 / 0.
    int Packetise(const uint8_t* payload, int length, int passThrough, uint8_t payloadType, int sliceCount,
                  int sliceIndex);
    // Intake of one received datagram. 0, or -1 when it was dropped.
    int InputRtpData(uint8_t* datagram, int length);

    void SetNackAllowed(bool allowed) { m_nNackAllowed.store(allowed ? 1 : 0, std::memory_order_relaxed); }
    bool IsOpen() const { return !m_bClosed.load(std::memory_order_acquire); }
    const char* ChannelName() const { return m_acName; }
    uint32_t ChannelPayloadType() const { return m_unChannelPayloadType; }

    // FEC switches and the request intake of the retransmission store.
    void EnableFecEncoding(bool on);
    void EnableFecDecoding(bool on);
    void EnableFrameAlignedGroups(bool on);
    void RequestIntake(const uint8_t* record);
    // Redundancy (percent) and group size handed to the FEC encoder.
    void SetEncoderRedundancy(int percent);
    void SetEncoderGroupSize(int packets);
    int EncoderRedundancy();
    int EncoderGroupSize();
    bool EncoderEnabled() const { return m_bEncoding.load(std::memory_order_relaxed); }

    // Statistics (any thread).
    float SendRateKbps() const { return m_fSendRateKbps.load(std::memory_order_relaxed); }
    uint64_t PacketsOffered() const { return m_unPacketsOffered.load(std::memory_order_relaxed); }
    uint64_t PayloadsDelivered() const { return m_ullDelivered.load(std::memory_order_relaxed); }
    uint64_t PacketsRebuilt() const { return m_ullRebuilt.load(std::memory_order_relaxed); }
    // Buffers that were still taken when the pool was destroyed at the last
    // Close (0 when every holder gave its buffers back).
    uint32_t PoolBuffersMissingAtClose() const { return m_unMissingAtClose.load(std::memory_order_relaxed); }
    // Free buffers and pool size now (0, 0 while closed).
    void PoolStatus(uint32_t* freeCount, uint32_t* size);

protected:
    // FEC encoder slot 1: the peer asked for a key frame (does nothing here).
    void FecEncode_OnRemoteKeyFrameRequest() override;
    // FEC encoder slot 2: the encoder's output.
    int FecEncode_SendPacket(PacketBuffer* packet, PacketBuffer* copy, void* context) override;
    // FEC encoder slot 3: a stored datagram, unchanged (retransmissions).
    int FecEncode_SendStored(const uint8_t* bytes, int length, void* context) override;
    // Primary slot 6: one in-order block payload (hands it to the receive process).
    virtual void BlockDeliver(int length, const uint8_t* data);

    // FEC decoder slots.
    void FecDecode_OnLoss() override;
    void FecDecode_Output(PacketBuffer* packet) override;
    PacketBuffer* FecDecode_NewBuffer() override;
    // Empties entry i of m_apLent and moves m_nLentEnd back past empty ones.
    void ForgetLent(int i);

    // Reordering slots.
    void QosOutput(PacketBuffer* packet) override;
    int QosGapCheck(PacketBuffer* packet) override;
    int QosCannotRecover(PacketBuffer* packet) override;
    void QosRequestRetrans(uint16_t first, uint16_t last) override;
    int QosRemoteRtt() override;
    int QosNackAllowed() override;

    uint32_t NowMs() const;
    CKvCommReciveProcess* ReceiveProcess() const { return m_pReceive; }

    kv::Clock* m_pChannelClock;  // not owned

private:
    void TearDownLocked();

    uint32_t m_unChannelPayloadType;
    CKvCommReciveProcess* m_pReceive = nullptr;                // set by Create (owner)
    CKvNeedRemoteRetransRequestBase* m_pRequester = nullptr;   // set by Create (owner)
    uint16_t m_usMaxPayload = 0;                               // under the send lock
    uint16_t m_usNextSeq = 0;                                  // under the send lock (and the encoder's lock)
    PacketBuffer* m_pScratch = nullptr;                        // under the send lock
    PacketBufMan* m_pPool = nullptr;                           // under the pool lock; used by the receive path
    CKvMutexX m_poolLock;
    CKvMutexX m_sendLock;
    int m_nPoolSize = KV_CHANNEL_DEFAULT_POOL;                  // owner
    std::atomic<uint32_t> m_unPacketsOffered{0};
    KvRtpSendRate m_sendRate;                                  // under the encoder's lock
    std::atomic<float> m_fSendRateKbps{0.0f};
    std::atomic<int> m_nNackAllowed{0};
    std::atomic<bool> m_bClosed{true};
    std::atomic<bool> m_bEncoding{true};  // FEC encoding switch as last set
    char m_acName[64];
    std::atomic<uint64_t> m_ullDelivered{0};
    std::atomic<uint64_t> m_ullRebuilt{0};
    // Buffers lent to the FEC decoder for rebuilding and not yet seen again
    // (receive thread): one that comes out of the decoder was rebuilt.
    PacketBuffer* m_apLent[MAX_GROUP_SIZE] = {};
    // Entries of m_apLent from this index on are all empty (receive thread),
    // so that the look-ups per packet stop at the last one in use.
    int m_nLentEnd = 0;
    std::atomic<uint32_t> m_unMissingAtClose{0};
};

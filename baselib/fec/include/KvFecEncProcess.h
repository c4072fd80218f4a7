#pragma once
// FEC group encoder and retransmission store of a sending RTP channel.
//
// Every outgoing packet passes through FecEncode_encode: it gets its FEC
// bytes (group number, group size, position), is sent with a copy of its wire
// bytes kept, and when the last packet of a group has gone the group's parity
// packets are computed and sent right behind it, with the channel's next
// sequence numbers. Every packet sent is also kept in a ring of N slots (the
// retransmission store) from which the requests of the remote receiver are
// answered, one request per encoded packet. Key-frame requests go to the
// owner through a virtual operation.
//
// Locks: the encode lock guards the group state, the store and the started
// flag (encode, start, stop, set parameter); the request lock guards the ring
// of requests waiting to be served (filled by the request channel's receive
// thread, drained by encode). The ring of recently received requests belongs
// to the intake alone.
#include <atomic>
#include <cstdint>
#include <memory>

#include "KvMutex.h"
#include "KvPacketBufman.h"
#include "KvTokenBucket.h"
#include "KvVanderEnc.h"

constexpr uint32_t FEC_STORE_MARKER = 0xFABC1234u;
constexpr int FEC_STORE_PACKET_ROOM = 2050;
constexpr int FEC_REQUEST_RING = 20;
constexpr int FEC_DEFAULT_GROUP_SIZE = 28;
constexpr int FEC_MIN_GROUP_SIZE = 8;
constexpr int FEC_DEFAULT_REDUNDANCY = 30;
constexpr int FEC_MAX_GROUP_SIZE = 76;  // MAX_GROUP_SIZE
constexpr int FEC_ENC_PARITY_HEADER_LEN = 7;
constexpr int FEC_ENC_MAX_PAYLOAD = 2012;  // payloads above this are sent without FEC
// A receiver asks for fewer than 64 packets at a time; a request for a wider
// range is not one a receiver makes and is refused whole.
constexpr int FEC_MAX_REQUEST_SPAN = 64;
// Packets resent per second at most, whatever the requests ask (a bucket
// that refills continuously and holds one second's worth).
constexpr int FEC_RESEND_PER_SECOND = 1000;

// One packet of the retransmission store (host byte order).
struct T_LocalSaveRtpPacket {
    uint32_t unMarker;  // FEC_STORE_MARKER when the slot holds a packet
    uint32_t unTick;    // millisecond tick when stored
    uint32_t unLen;     // bytes of the stored wire packet
    uint16_t usSeq;     // its RTP sequence number
    uint8_t aucPacket[FEC_STORE_PACKET_ROOM];  // the wire packet, payload type raised by 100
};
static_assert(sizeof(T_LocalSaveRtpPacket) == 2064, "store slot layout");

// A retransmission or key-frame request record as received (little-endian
// on the wire, host order here).
struct T_NackRequestRecord {
    uint32_t unMagic;    // 0xFABC1234
    uint32_t unReqNo;    // the peer's request counter
    uint32_t unType;     // 0 retransmit first..last, 1 key frame
    uint32_t unValid;    // 1
    uint16_t usFirst;
    uint16_t usLast;
};
static_assert(sizeof(T_NackRequestRecord) == 20, "request record layout");

// Group state of the encoder.
struct T_FecEncGroup {
    T_VanderPacket atData[FEC_MAX_GROUP_SIZE];    // per position: the copy of the sent packet
    T_VanderPacket atParity[FEC_MAX_GROUP_SIZE];  // filled by vandermonde_encode
    bool bStarted = false;
    bool bNewGroup = true;  // the next packet opens a group
    uint16_t usParityCount = 0;
    uint8_t ucRedundancy = FEC_DEFAULT_REDUNDANCY;
    int nBlockSize = 0;  // largest data unit of the current group
    uint8_t ucGroupNo = 0;
    uint8_t ucGroupSize = FEC_DEFAULT_GROUP_SIZE;  // configured
    uint8_t ucPos = 0;
};

class CKvFecEncProcess {
public:
    CKvFecEncProcess();
    virtual ~CKvFecEncProcess();
    CKvFecEncProcess(const CKvFecEncProcess&) = delete;
    CKvFecEncProcess& operator=(const CKvFecEncProcess&) = delete;

    // The remote receiver asked for a key frame.
    virtual void FecEncode_OnRemoteKeyFrameRequest() {}
    // Writes the RTP header from the packet's fields (with its FEC bytes) and
    // sends it; with a copy buffer, the whole wire packet is copied to the
    // start of the copy's data area and the copy's payloadLen is set to the
    // wire length. 0 on success.
    virtual int FecEncode_SendPacket(PacketBuffer* packet, PacketBuffer* copy, void* context) = 0;
    // Sends an already built packet unchanged. 0 on success.
    virtual int FecEncode_SendStored(const uint8_t* bytes, int length, void* context) = 0;

    // Makes the group state, the erasure encoder, the copy pool, and with
    // storeSlots > 0 the store and both request rings. 0, or -1 when the group
    // state or encoder could not be made; a missing store or ring is logged
    // and the encoder works without it.
    int FecEncode_CreateNew(int storeSlots);
    int FecEncode_Start();
    int FecEncode_Stop();
    // Type 0: redundancy percent; type 1: group size.
    int FecEncode_SetParam(int value, int type);
    int FecEncode_GetParam(int type);
    void FecEncode_Enable();
    void FecEncode_Disable();
    // Group sizes chosen from the frame's remaining packets (on by default).
    void FecEncode_SetFrameAlignedGroups(bool on);

    // Sends one packet (payload, payload type, marker, sequence number and
    // timestamp set by the channel). nextSeq is the channel's next sequence
    // number, advanced for every parity packet. framePackets (0: unknown) and
    // indexInFrame let groups end with frames. The result of the send, or for
    // the last packet of a group the result of the last parity send.
    int FecEncode_encode(PacketBuffer* packet, uint16_t* nextSeq, void* context, int framePackets, int indexInFrame);

    // A request record received from the remote receiver.
    void FecEncode_RequestIntake(const T_NackRequestRecord& record);

    // The size of a group that starts with packet indexInFrame of a frame of
    // framePackets packets, for configured size C.
    static int FecEncode_ChooseGroupSize(int configured, int framePackets, int indexInFrame);

    // For tests and diagnostics.
    int FecEncode_StoreSlots() const { return m_nStoreSlots; }
    // Packets resent from the store, and requests (or their tails) refused
    // for the rate bound.
    uint64_t FecEncode_Resent() const { return m_ullResent.load(std::memory_order_relaxed); }
    uint64_t FecEncode_Throttled() const { return m_ullThrottled.load(std::memory_order_relaxed); }
    const T_LocalSaveRtpPacket* FecEncode_StoreSlot(int i) const { return &m_ptStore[i]; }

private:
    int SendWithoutCopy(PacketBuffer* packet, void* context);
    void FreeSlots();
    void StorePacket(const PacketBuffer* copy, uint16_t seq);
    int MakeParity(uint16_t* nextSeq, void* context, uint32_t timestamp);
    void ServeOneRequest(void* context);
    void Resend(int start, int count, const T_NackRequestRecord& req, void* context);
    // Packets that may be resent now (refills the bucket from the clock).
    int ResendAllowance();

    CKvMutexX m_encodeLock;
    T_FecEncGroup* m_ptGroup = nullptr;      // owned; guarded by m_encodeLock
    VanderEnc* m_ptVanderEnc = nullptr;      // owned; guarded by m_encodeLock
    PacketBufMan* m_ptCopyPool = nullptr;    // owned; copy buffers for sent packets
    uint8_t m_aucWatermark[8];
    int m_nWatermarkLen = 8;
    std::atomic<uint8_t> m_ucEnabled{1};
    uint8_t m_ucCurrentGroupSize = FEC_DEFAULT_GROUP_SIZE;  // guarded by m_encodeLock
    std::atomic<bool> m_bFrameAligned{true};

    std::unique_ptr<T_LocalSaveRtpPacket[]> m_ptStore;  // guarded by m_encodeLock
    int m_nStoreSlots = 0;
    int m_nStoreWrite = 0;  // guarded by m_encodeLock
    KvTokenBucket m_resendBucket{FEC_RESEND_PER_SECOND};  // guarded by m_encodeLock
    std::atomic<uint64_t> m_ullResent{0};
    std::atomic<uint64_t> m_ullThrottled{0};

    CKvMutexX m_requestLock;
    std::unique_ptr<T_NackRequestRecord[]> m_ptNackRequestFromRemote;  // guarded by m_requestLock
    std::unique_ptr<T_NackRequestRecord[]> m_ptNackRequestRecv;        // intake thread only
    int m_nRequestRead = 0;                                             // guarded by m_requestLock
    int m_nRequestWrite = 0;                                            // guarded by m_requestLock
    std::atomic<int> m_nRequestPending{0};  // written under m_requestLock, read by encode
    int m_nRequestReceived = 0;             // guarded by m_requestLock
    int m_nRecentWrite = 0;                 // intake thread only
};

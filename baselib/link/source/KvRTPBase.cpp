/*
 * One media channel that joins an FEC encoder, an FEC decoder, a reordering QoS stage and RTP
 * framing by inheritance; this file supplies the callbacks each base needs. Sending: Packetise
 * copies a payload into a scratch buffer, stamps sequence and time, and gives it to the encoder,
 * which puts packets out through FecEncode_SendPacket. Receiving: InputRtpData hands datagrams and
 * the pool to the RTP input, the QoS stage passes packets to QosOutput, the decoder gets them
 * through FecDecode_Put, and FecDecode_Output hands each media payload to the receive object.
 * Create must succeed before either path works; Close stops the stages and destroys the pool.
 */
#include "KvRTPBase.h"

#include <cstring>

#include "KvClock.h"
#include "KvCommon.h"
#include "KvLog.h"
#include "KvRtpBlock.h"

// Encoder and decoder are created here but started only in Create; the scratch buffer lives for
// the object's whole life and is released in the destructor.
CKvRTPBase::CKvRTPBase(int storeSlots, uint32_t payloadType, const char* name, kv::Clock* clock)
    : CKvFecEncProcess(),
      CKvFecDecProcess(),
      CKvQos(clock),
      CKvRtp(payloadType, clock),
      m_pChannelClock(clock),
      m_unChannelPayloadType(payloadType) {
    // A null name becomes "DefaultName", and a longer name is cut to fit with the last byte always
    // ending it; the name labels the pool and the QoS stage.
    std::strncpy(m_acName, name ? name : "DefaultName", sizeof(m_acName) - 1);
    m_acName[sizeof(m_acName) - 1] = '\0';
    m_pScratch = PacketBuffer_CreateStandalone(KV_CHANNEL_SCRATCH_ROOM);
    FecEncode_CreateNew(storeSlots);
    FecDecode_CreateNew();
}

CKvRTPBase::~CKvRTPBase() {
    Close();
    if (m_pScratch) m_pScratch->Release();
}

// Without a channel clock the system tick count is used.
uint32_t CKvRTPBase::NowMs() const { return m_pChannelClock ? m_pChannelClock->NowMs() : Kv_GetTickCount(); }

// Clamped to the pool limits; it takes effect at the next Create, where the pool is built.
void CKvRTPBase::SetPoolSize(int n) {
    if (n < KV_CHANNEL_MIN_POOL) n = KV_CHANNEL_MIN_POOL;
    if (n > KV_CHANNEL_MAX_POOL) n = KV_CHANNEL_MAX_POOL;
    m_nPoolSize = n;
}

// Either output may be null; without a pool both report 0.
void CKvRTPBase::PoolStatus(uint32_t* freeCount, uint32_t* size) {
    CKvMutex guard(&m_poolLock);
    uint32_t f = 0, peak = 0;
    if (m_pPool) PacketBufMan_Status(m_pPool, &f, &peak);
    if (freeCount) *freeCount = f;
    if (size) *size = m_pPool ? m_pPool->bufferCount : 0;
}

// Returns 1 on success. On failure the stages started so far are stopped in reverse order, the
// pool is destroyed and the max payload is left at 0, so Packetise refuses every payload.
int CKvRTPBase::Create(CKvCommReciveProcess* receive, CKvNeedRemoteRetransRequestBase* requester, KvRtpSendHook hook,
                       void* hookUser) {
    CKvMutex pool(&m_poolLock);
    CKvMutex send(&m_sendLock);
    // An existing pool is kept and only logged.
    if (m_pPool)
        KVLOG_ERROR("Point is NULL!");
    else
        m_pPool = PacketBufMan_CreateNew(static_cast<uint32_t>(m_nPoolSize), m_acName);

    // These flags record which stages started, so the failure path stops exactly those.
    bool encStarted = false, decStarted = false, qosStarted = false;
    bool ok = m_pPool != nullptr && m_pScratch != nullptr;
    if (ok) {
        encStarted = FecEncode_Start() == 0;
        ok = encStarted;
    }
    if (ok) {
        decStarted = FecDecode_Start() == 0;
        if (!decStarted) KVLOG_DEBUG("FecDecode_Start Failed!");
        ok = decStarted;
    }
    if (ok) {
        qosStarted = MDStartQos(m_acName) == 0;
        if (!qosStarted) KVLOG_DEBUG("MDStartQos Failed!");
        ok = qosStarted;
    }
    if (ok && MDrtpOpen(this, hookUser, hook) != 0) {
        KVLOG_DEBUG("MDrtpStart Failed!");
        ok = false;
    }
    if (!ok) {
        KVLOG_DEBUG("Create finish(Failed)!");
        m_usMaxPayload = 0;
        if (qosStarted) MDCloseQos();
        if (decStarted) FecDecode_Stop();
        if (encStarted) FecEncode_Stop();
        if (m_pPool) PacketBufMan_Destroy(m_pPool);
        m_pPool = nullptr;
        return 0;
    }
    m_usMaxPayload = KV_RTP_MAX_SEND_PAYLOAD;
    m_pReceive = receive;
    m_pRequester = requester;
    // Request answering starts off; QosNackAllowed reports this value to the QoS stage.
    m_nNackAllowed.store(0);
    Kv_SRandom(NowMs());
    // The first sequence number is random, seeded from the current time.
    m_usNextSeq = static_cast<uint16_t>(Kv_Random32());
    m_unPacketsOffered.store(0);
    m_sendRate = KvRtpSendRate{};
    m_fSendRateKbps.store(0.0f);
    m_unMissingAtClose.store(0);
    // Stored last with release, so a thread that sees the channel open also sees the fields reset
    // above.
    m_bClosed.store(false, std::memory_order_release);
    return 1;
}

// The flag is set before the locks are taken, so Packetise and InputRtpData stop early while Close
// waits. Without a pool, Close does nothing beyond the flag, so a second Close is harmless.
void CKvRTPBase::Close() {
    m_bClosed.store(true, std::memory_order_release);
    CKvMutex pool(&m_poolLock);
    CKvMutex send(&m_sendLock);
    m_usMaxPayload = 0;
    if (!m_pPool) return;
    MDCloseQos();
    FecDecode_Stop();
    FecEncode_Stop();
    // Every holder has given its buffers back by now; count any that did not.
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(m_pPool, &freeCount, &peak);
    // Example: a pool of 64 buffers with 60 free records 4 buffers missing at close.
    m_unMissingAtClose.store(m_pPool->bufferCount - freeCount);
    PacketBufMan_Destroy(m_pPool);
    m_pPool = nullptr;
    // The lent list is cleared because its buffers went with the pool.
    for (PacketBuffer*& lent : m_apLent) lent = nullptr;
    m_nLentEnd = 0;
}

// Returns 1 once the encoder accepts the packet. It works under m_sendLock because the scratch
// buffer is shared, and refuses a length above the max payload, which is 0 when the channel is not
// created.
int CKvRTPBase::Packetise(const uint8_t* payload, int length, int passThrough, uint8_t payloadType, int sliceCount,
                          int sliceIndex) {
    CKvMutex guard(&m_sendLock);
    if (m_bClosed.load(std::memory_order_acquire) || !payload || length < 0) return 0;
    // Every offer is counted, even refused ones, to thin out the error logs: an oversized payload
    // is logged only at offers 1500, 2000, 2500 and so on.
    const uint32_t offered = m_unPacketsOffered.fetch_add(1) + 1;
    if (length > m_usMaxPayload) {
        if (offered >= 1001 && offered % 500 == 0) KVLOG_ERROR("Rtp playload len is too large %d", length);
        return 0;
    }
    PacketBuffer* p = m_pScratch;
    std::memcpy(p->Payload(), payload, static_cast<size_t>(length));
    p->payloadLen = static_cast<uint32_t>(length);
    p->payloadLen16 = static_cast<uint16_t>(length);
    p->payloadType = payloadType;
    p->marker = 0;
    p->seq = m_usNextSeq++;
    p->timestamp = NowMs();
    // The encoder gets the sequence counter by address, so it may take further numbers;
    // passThrough travels as a pointer-sized value.
    const int r = FecEncode_encode(p, &m_usNextSeq, reinterpret_cast<void*>(static_cast<intptr_t>(passThrough)),
                                   sliceCount, sliceIndex);
    if (r != 0) {
        if (offered % 500 == 0) KVLOG_ERROR("FecEncode_encode failed!\n");
        return 0;
    }
    return 1;
}

int CKvRTPBase::InputRtpData(uint8_t* datagram, int length) {
    // Returns -1 before Create or after Close.
    if (m_bClosed.load(std::memory_order_acquire) || !m_pPool) return -1;
    return ::InputRtpData(this, m_pPool, this, datagram, length);
}

void CKvRTPBase::EnableFecEncoding(bool on) {
    m_bEncoding.store(on);
    if (on)
        FecEncode_Enable();
    else
        FecEncode_Disable();
}
// Only turning decoding off does anything here.
void CKvRTPBase::EnableFecDecoding(bool on) {
    if (!on) FecDecode_Disable();
}
void CKvRTPBase::EnableFrameAlignedGroups(bool on) { FecEncode_SetFrameAlignedGroups(on); }
// The record is read little-endian: four 32-bit fields at offsets 0, 4, 8 and 12, then two 16-bit
// fields at 16 and 18, so at least 20 bytes must be readable.
void CKvRTPBase::RequestIntake(const uint8_t* record) {
    T_NackRequestRecord r;
    r.unMagic = KvLe_Get32(record + 0);
    r.unReqNo = KvLe_Get32(record + 4);
    r.unType = KvLe_Get32(record + 8);
    r.unValid = KvLe_Get32(record + 12);
    r.usFirst = KvLe_Get16(record + 16);
    r.usLast = KvLe_Get16(record + 18);
    FecEncode_RequestIntake(r);
}
// The second argument of FecEncode_SetParam and FecEncode_GetParam picks the setting: 0 for
// redundancy percent, 1 for group size.
void CKvRTPBase::SetEncoderRedundancy(int percent) { FecEncode_SetParam(percent, 0); }
void CKvRTPBase::SetEncoderGroupSize(int packets) { FecEncode_SetParam(packets, 1); }
int CKvRTPBase::EncoderRedundancy() { return FecEncode_GetParam(0); }
int CKvRTPBase::EncoderGroupSize() { return FecEncode_GetParam(1); }

// FEC encoder operations.
void CKvRTPBase::FecEncode_OnRemoteKeyFrameRequest() {}

// The published send rate is refreshed after each packet.
int CKvRTPBase::FecEncode_SendPacket(PacketBuffer* packet, PacketBuffer* copy, void*) {
    const int r = ::SendRtpPacket(this, &m_sendRate, packet, copy, m_pSendUser);
    m_fSendRateKbps.store(m_sendRate.rateKbps, std::memory_order_relaxed);
    return r;
}

// Returns 0 when the hook accepts the bytes, and -1 when it fails, when there is no hook or when
// the input is empty.
int CKvRTPBase::FecEncode_SendStored(const uint8_t* bytes, int length, void*) {
    if (!m_pSendHook || !bytes || length <= 0) return -1;
    return m_pSendHook(length, bytes, m_pSendUser) < 0 ? -1 : 0;
}

void CKvRTPBase::BlockDeliver(int length, const uint8_t* data) {
    if (m_pReceive) m_pReceive->Data(length, data);
}

// FEC decoder operations.
void CKvRTPBase::FecDecode_OnLoss() {}

// Parity packets never reach the receiver. A packet found in the lent list was built by the
// decoder in a buffer it borrowed, so it is counted as rebuilt.
void CKvRTPBase::FecDecode_Output(PacketBuffer* packet) {
    if (!packet || packet->payloadType == KV_RTP_PT_FEC) return;
    for (int i = 0; i < m_nLentEnd; ++i) {
        if (m_apLent[i] == packet) {
            ForgetLent(i);
            m_ullRebuilt.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    CKvFecDecProcess::m_ullHandedOn.fetch_add(1, std::memory_order_relaxed);
    m_ullDelivered.fetch_add(1, std::memory_order_relaxed);
    BlockDeliver(static_cast<int>(packet->payloadLen), packet->Payload());
}

// m_nLentEnd shrinks past the empty slots at the end, so scans stop at the last used one; with
// slots [a, empty, b], forgetting b takes the end from 3 to 1.
void CKvRTPBase::ForgetLent(int i) {
    m_apLent[i] = nullptr;
    while (m_nLentEnd > 0 && !m_apLent[m_nLentEnd - 1]) --m_nLentEnd;
}

// Each lent buffer is recorded so Output can tell rebuilt packets; when all MAX_GROUP_SIZE slots
// are full, the buffer is still returned but not tracked.
PacketBuffer* CKvRTPBase::FecDecode_NewBuffer() {
    PacketBuffer* b = m_pPool ? PacketBufMan_Get(m_pPool) : nullptr;
    if (!b) return nullptr;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        if (!m_apLent[i]) {
            m_apLent[i] = b;
            if (i >= m_nLentEnd) m_nLentEnd = i + 1;
            break;
        }
    }
    return b;
}

// Reordering operations.
void CKvRTPBase::QosOutput(PacketBuffer* packet) {
    // A buffer back from the intake is no longer one lent for rebuilding.
    for (int i = m_nLentEnd - 1; i >= 0; --i)
        if (m_apLent[i] == packet) ForgetLent(i);
    FecDecode_Put(packet);
}

// With no packet, 1 is reported without asking the decoder.
int CKvRTPBase::QosGapCheck(PacketBuffer* packet) { return packet ? FecDecode_GapCheck(packet) : 1; }

int CKvRTPBase::QosCannotRecover(PacketBuffer* packet) { return FecDecode_cannotRecover(packet); }

void CKvRTPBase::QosRequestRetrans(uint16_t first, uint16_t last) {
    if (m_pRequester) m_pRequester->Request(first, last);
}

// Reports 0 when no requester is set.
int CKvRTPBase::QosRemoteRtt() { return m_pRequester ? m_pRequester->Rtt() : 0; }

int CKvRTPBase::QosNackAllowed() { return m_nNackAllowed.load(std::memory_order_relaxed); }

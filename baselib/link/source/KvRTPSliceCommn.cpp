/*
 * Sends payloads as blocks behind a header with a fresh check word, passed to the base class's
 * Packetise, and turns received blocks back into data. In slice mode (1) a unit is cut into
 * numbered slices of at most RECIVE_BLOCK_SIZE bytes; on receipt m_joiner rebuilds it and JoinSink
 * hands it to the receive process. In any other mode each block carries one record that goes
 * straight through. Report blocks carry loss and timestamps both ways: SendReport builds them from
 * m_aunReport, and HandleReport adapts FEC redundancy, stores the times to echo back and derives
 * the RTT. Create must run before sending or receiving.
 */
#include "KvRTPSliceCommn.h"

#include <algorithm>
#include <cstring>

#include "KvClock.h"
#include "KvCommon.h"
#include "KvLog.h"
#include "KvRtpBlock.h"

namespace {
// Each block gets a new check word drawn from 15 random bits.
uint32_t NewCheckWord() { return KvBlock_CheckWord(Kv_Random() & 0x7fff); }
}  // namespace

// Hands each unit the joiner completes to the channel's receive process.
class CKvRTPSliceCommn::JoinSink : public KvPieceSink {
public:
    JoinSink(CKvRTPSliceCommn& ch, CKvCommReciveProcess* receive) : m_ch(ch), m_receive(receive) {}
    // The unit is counted even when no receive process is set.
    void OnJoined(std::span<const uint8_t> unit, uint32_t, bool, bool) override {
        m_ch.m_ullUnitsJoined.fetch_add(1, std::memory_order_relaxed);
        if (m_receive) m_receive->Data(static_cast<int>(unit.size()), unit.data());
    }

private:
    CKvRTPSliceCommn& m_ch;
    CKvCommReciveProcess* m_receive;
};

CKvRTPSliceCommn::CKvRTPSliceCommn(int storeSlots, uint32_t payloadType, const char* name, kv::Clock* clock)
    : CKvRTPBase(storeSlots, payloadType, name, clock), m_unBlockPayloadType(payloadType) {
    // strncpy leaves the copy unterminated when the name fills the buffer, so the next line
    // terminates it.
    std::strncpy(m_acName, name ? name : "DefaultName", sizeof(m_acName) - 1);
    m_acName[sizeof(m_acName) - 1] = '\0';
}

CKvRTPSliceCommn::~CKvRTPSliceCommn() { Close(); }

void CKvRTPSliceCommn::SetRemoteRequestCallback(KvChannelNotifyFunc func, void* user) {
    m_pRemoteRequest = func;
    m_pRemoteRequestUser = user;
}

void CKvRTPSliceCommn::SetNeedKeyFrameCallback(KvChannelNotifyFunc func, void* user) {
    m_pNeedKeyFrame = func;
    m_pNeedKeyFrameUser = user;
}

int CKvRTPSliceCommn::Create(int sliceMode, CKvCommReciveProcess* receive, CKvNeedRemoteRetransRequestBase* requester,
                             KvRtpSendHook hook, void* hookUser) {
    // Create resets adaptation, report and RTT state so a re-created channel starts clean; peer
    // loss reads 100 until the first report arrives.
    m_bAdaptive.store(false);
    m_ucRedundancyOffset = 0;
    m_unPeerLoss.store(100);
    {
        CKvMutex guard(&m_reportLock);
        // Cleared under the lock because SendReport and HandleReport use these fields.
        std::fill(std::begin(m_aunReport), std::end(m_aunReport), 0u);
    }
    m_nRttMs.store(0);
    m_nReportReceived.store(0);
    m_nSliceMode = sliceMode;
    m_unSendFrameNo.store(0);
    // Only slice mode needs the joiner's frame buffer; other modes release it.
    if (sliceMode == 1) {
        if (!m_joiner.Create(KV_FRAME_BUFFER_SIZE)) {
            KVLOG_ERROR("m_pFrameDecStreamBuf calloc failed");
            return 0;
        }
    } else {
        m_joiner.Close();
    }
    // If the base fails, the joiner buffer is released too, so a failed Create keeps no buffer.
    if (!CKvRTPBase::Create(receive, requester, hook, hookUser)) {
        m_joiner.Close();
        return 0;
    }
    return 1;
}

void CKvRTPSliceCommn::Close() {
    CKvRTPBase::Close();
    m_joiner.Close();
}

int CKvRTPSliceCommn::SendBlock(const uint8_t* record, int length, int sliceCount, int sliceIndex) {
    // A length of 0 is accepted and sends a header-only block.
    if (!record || length < 0 || length > static_cast<int>(RECIVE_BLOCK_SIZE)) {
        KVLOG_ERROR("Send Size:%d large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!", length);
        return 0;
    }
    uint8_t block[KV_DATA_BLOCK_HEADER_LEN + RECIVE_BLOCK_SIZE];
    KvBlockHeader h;
    h.magic = KV_BLOCK_DATA_MAGIC;
    h.dataLen = static_cast<uint32_t>(length);
    h.checkWord = NewCheckWord();
    KvBlock_WriteHeader(block, /*sliceMode=*/false, h);
    if (length) std::memcpy(block + KV_DATA_BLOCK_HEADER_LEN, record, static_cast<size_t>(length));
    // The last two arguments pass to Packetise unchanged; they are not written into the block.
    return Packetise(block, length + static_cast<int>(KV_DATA_BLOCK_HEADER_LEN), /*passThrough=*/0,
                     static_cast<uint8_t>(m_unBlockPayloadType), sliceCount, sliceIndex);
}

int CKvRTPSliceCommn::SendSlices(const uint8_t* unit, int length, int fecFrameCount, int fecIndex) {
    if (!unit || length <= 0 || static_cast<uint32_t>(length) > KV_FRAME_BUFFER_SIZE) return 0;
    const uint32_t total = static_cast<uint32_t>(length);
    // Rounds up: a unit 2.5 times RECIVE_BLOCK_SIZE long gives 3 slices, the last holding half a
    // block.
    const uint32_t count = (total + RECIVE_BLOCK_SIZE - 1) / RECIVE_BLOCK_SIZE;
    // fetch_add returns the old value, so the first unit after Create is frame 1.
    const uint32_t frameNo = m_unSendFrameNo.fetch_add(1) + 1;
    uint8_t block[KV_SLICE_BLOCK_HEADER_LEN + RECIVE_BLOCK_SIZE];
    int ok = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = i * RECIVE_BLOCK_SIZE;
        const uint32_t s = std::min(RECIVE_BLOCK_SIZE, total - offset);
        KvBlockHeader h;
        h.magic = KV_BLOCK_DATA_MAGIC;
        h.dataLen = s;
        h.frameNo = frameNo;
        h.sliceCount = count;
        h.sliceIndex = i;
        h.checkWord = NewCheckWord();
        KvBlock_WriteHeader(block, /*sliceMode=*/true, h);
        std::memcpy(block + KV_SLICE_BLOCK_HEADER_LEN, unit + offset, s);
        // A failed slice does not stop the loop: the rest are still sent and the result is 0.
        if (!Packetise(block, static_cast<int>(KV_SLICE_BLOCK_HEADER_LEN + s), /*passThrough=*/0,
                       static_cast<uint8_t>(m_unBlockPayloadType), fecFrameCount, fecIndex))
            ok = 0;
    }
    return ok;
}

int CKvRTPSliceCommn::SendReport() {
    uint32_t fields[KV_REPORT_FIELDS];
    const uint32_t now = NowMs();
    {
        CKvMutex guard(&m_reportLock);
        // Own loss ratio as a whole percent, e.g. 0.237 becomes 23. Fields 1 and 2 get the send
        // time, while 3 to 6 keep what HandleReport stored so the peer can compute the RTT.
        m_aunReport[0] = static_cast<uint32_t>(static_cast<int>(GetLossRatio() * 100));
        KvBlock_TickToTime(now, &m_aunReport[1], &m_aunReport[2]);
        // Copied under the lock so the block is built and sent without holding it.
        std::copy(std::begin(m_aunReport), std::end(m_aunReport), fields);
    }
    uint8_t block[KV_SLICE_BLOCK_HEADER_LEN + KV_REPORT_DATA_LEN];
    // Reports are sent with passThrough 1 and the report payload type, in the channel's own header
    // layout.
    const uint32_t len = KvBlock_WriteReport(block, m_nSliceMode == 1, NewCheckWord(), fields);
    return Packetise(block, static_cast<int>(len), /*passThrough=*/1, KV_RTP_PT_REPORT, 0, 0);
}

int CKvRTPSliceCommn::SetFecRedundancy(int percent) {
    // Both the configured and the current value are set, so adaptation restarts from this one.
    if (percent < 10 || percent > 100) {
        KVLOG_ERROR("SetFecRedundancy failed with invalid param:%d", percent);
        return 0;
    }
    m_ucCfgRedundancy.store(static_cast<uint8_t>(percent));
    m_ucCurRedundancy.store(static_cast<uint8_t>(percent));
    SetEncoderRedundancy(percent);
    return 1;
}

int CKvRTPSliceCommn::SetFecGroupSize(int packets) {
    if (packets < 8 || packets > 76) {
        KVLOG_ERROR("SetFecGroupSize failed with invalid param:%d", packets);
        return 0;
    }
    SetEncoderGroupSize(packets);
    return 1;
}

void CKvRTPSliceCommn::FecEncode_OnRemoteKeyFrameRequest() {
    if (m_pRemoteRequest) m_pRemoteRequest(m_pRemoteRequestUser);
}

void CKvRTPSliceCommn::FecDecode_OnLoss() {
    if (m_pNeedKeyFrame) m_pNeedKeyFrame(m_pNeedKeyFrameUser);
}

void CKvRTPSliceCommn::BlockDeliver(int length, const uint8_t* data) {
    const bool slice = m_nSliceMode == 1;
    KvBlockHeader h;
    std::span<const uint8_t> body;
    uint32_t computed = 0;
    // A negative length becomes an empty span, never a huge size_t.
    const KvBlockStatus st = KvBlock_Parse(std::span<const uint8_t>(data, length > 0 ? static_cast<size_t>(length) : 0),
                                           slice, &h, &body, &computed);
    if (st != KvBlockStatus::Ok) {
        if (st == KvBlockStatus::BadCrc)
            KVLOG_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int>(h.crc),
                        static_cast<int>(computed));
        // When the header could not be read the raw length is logged, otherwise the header's
        // dataLen.
        KVLOG_ERROR("Recv invalid packet!, Len:%d", static_cast<int>(st == KvBlockStatus::TooShort ? length : h.dataLen));
        m_ullBlocksRefused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (h.magic == KV_BLOCK_DATA_MAGIC) {
        CKvCommReciveProcess* receive = ReceiveProcess();
        if (!slice) {
            if (receive) receive->Data(static_cast<int>(body.size()), body.data());
            return;
        }
        // Slice mode without a joiner buffer cannot rebuild units, so the block is refused.
        if (!m_joiner.HasBuffer()) {
            KVLOG_ERROR("Fua mode but memory needed is not malloc!!");
            m_ullBlocksRefused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The sink is a local, so the joiner may use it only during this Put.
        JoinSink sink(*this, receive);
        m_joiner.Put(KvPiece{h.frameNo, h.sliceCount, h.sliceIndex, body, 0}, sink);
        return;
    }
    if (h.magic == KV_BLOCK_REPORT_MAGIC) {
        if (body.size() < KV_REPORT_DATA_LEN) {  // too short to hold the seven fields
            m_ullBlocksRefused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        HandleReport(body.data());
        return;
    }
    KVLOG_ERROR("Recv Type invalid:%d, Our System donot support this type!!", static_cast<int>(h.magic));
    m_ullBlocksRefused.fetch_add(1, std::memory_order_relaxed);
}

void CKvRTPSliceCommn::HandleReport(const uint8_t* data) {
    uint32_t r[KV_REPORT_FIELDS];
    KvBlock_ReadReport(data, r);
    m_unPeerLoss.store(r[0]);

    const uint8_t current = m_ucCurRedundancy.load();
    // The encoder is reconfigured, and the change logged, only when the target differs from the
    // current value.
    const uint8_t target =
        KvSlice_NextRedundancy(m_bAdaptive.load(), r[0], current, m_ucCfgRedundancy.load(), m_ucRedundancyOffset);
    if (target != current) {
        KVLOG_INFO("Remote Lost packet ratio: %d, Change Redundancy from %d to %d!", static_cast<int>(r[0]), current,
                   target);
        m_ucCurRedundancy.store(target);
        SetEncoderRedundancy(target);
    }

    // The report's arrival time and the peer's send time are kept to be echoed in the next
    // SendReport.
    const KvReportTime now = KvReportTime_FromTicks(NowMs());
    {
        CKvMutex guard(&m_reportLock);
        m_aunReport[3] = now.sec;
        m_aunReport[4] = now.usec;
        m_aunReport[5] = r[1];
        m_aunReport[6] = r[2];
    }
    int64_t rttUs = 0;
    // The RTT keeps its old value unless KvSlice_ComputeRttUs succeeds; microseconds truncate to
    // ms, e.g. 45678 becomes 45.
    if (KvSlice_ComputeRttUs(now, KvReportTime{r[1], r[2]}, KvReportTime{r[3], r[4]}, KvReportTime{r[5], r[6]},
                             &rttUs))
        m_nRttMs.store(static_cast<int>(rttUs / 1000));
    m_ullReports.fetch_add(1, std::memory_order_relaxed);
    // Stored last, with release, so a reader that sees 1 with acquire also sees the values written
    // before.
    m_nReportReceived.store(1, std::memory_order_release);
}

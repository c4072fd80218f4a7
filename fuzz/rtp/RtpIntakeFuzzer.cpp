// Arbitrary datagrams into the intake of a video channel, through its
// reordering stage and (in most runs) its FEC group decoder, on a simulated
// clock. Afterwards both are closed and every buffer must be back in the pool.
//
// Input: one byte of settings, then records. Each record starts with a
// control byte: the low bit chooses between a raw datagram (2 length bytes
// and that many bytes) and a well-formed one built from a few bytes (sequence
// step, payload type choice, FEC bytes, payload length), so that both the
// header checks and the deeper window states are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeClock.h"
#include "KvFecDecProcess.h"
#include "KvLog.h"
#include "KvPacketBufman.h"
#include "KvQos.h"
#include "KvRtp.h"

namespace {

// The channel: reordering stage in front of the FEC decoder, as the channel
// core joins them. With `useFec` off the decoder's answers come from the input.
class FuzzChannel : public CKvQos, public CKvFecDecProcess {
public:
    explicit FuzzChannel(kv::Clock* clock) : CKvQos(clock) { FecDecode_CreateNew(); }
    void QosOutput(PacketBuffer* p) override {
        if (useFec)
            FecDecode_Put(p);
        else
            Touch(p);
    }
    int QosGapCheck(PacketBuffer* p) override {
        return useFec ? FecDecode_GapCheck(p) : (answers >> (p->seq & 7)) & 1;
    }
    int QosCannotRecover(PacketBuffer* p) override {
        return useFec ? FecDecode_cannotRecover(p) : (answers >> (8 + (p->seq & 7))) & 1;
    }
    void QosRequestRetrans(uint16_t first, uint16_t last) override { sink += first + last; }
    int QosRemoteRtt() override { return remoteRtt; }
    int QosNackAllowed() override { return nackAllowed; }

    void FecDecode_Output(PacketBuffer* p) override { Touch(p); }
    PacketBuffer* FecDecode_NewBuffer() override { return pool ? PacketBufMan_Get(pool) : nullptr; }

    // Reads every byte that is handed on: header and payload.
    void Touch(PacketBuffer* p) {
        uint32_t sum = 0;
        const uint8_t* h = p->Header();
        for (uint32_t i = 0; i < p->headerLen + p->payloadLen; ++i) sum += h[i];
        sink += sum;
        if (p->payloadLen > p->capacity || p->headerLen > KV_PACKET_HEADER_ROOM) std::abort();
    }

    bool useFec = true;
    PacketBufMan* pool = nullptr;
    uint32_t answers = 0;
    int remoteRtt = 0;
    int nackAllowed = 1;
    uint32_t sink = 0;
};

void DiscardLog(void*, int, const char*) {}

struct World {
    static constexpr uint32_t kSmallPool = 16;
    static constexpr uint32_t kVideoPool = 1600;
    kv::FakeClock clock{1000};
    PacketBufMan* small = PacketBufMan_CreateNew(kSmallPool, "CKvRTPBase");
    PacketBufMan* video = PacketBufMan_CreateNew(kVideoPool, "CKvRTPBase");
    FuzzChannel qos{&clock};
    CKvRtp rtp{KV_RTP_PT_VIDEO, &clock};
    World() {
        // Messages are formatted (and thrown away) so that their arguments are checked too.
        KvLogSetObserver(&DiscardLog, nullptr);
        MDrtpOpen(&rtp, nullptr, nullptr);
    }
};

World& TheWorld() {
    static World* w = new World;
    return *w;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    bool Has(size_t k) const { return n >= k; }
    uint8_t U8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    Reader in{data, size};
    const uint8_t settings = in.U8();
    PacketBufMan* pool = (settings & 1) ? w.small : w.video;
    const uint32_t poolSize = (settings & 1) ? World::kSmallPool : World::kVideoPool;
    w.qos.SetNackEnabled(settings & 2);
    w.qos.SetReorderDepth((settings & 4) ? 0 : KV_QOS_DEFAULT_REORDER_DEPTH);
    w.qos.nackAllowed = (settings >> 3) & 1;
    w.qos.remoteRtt = (settings >> 4) * 20;
    w.qos.answers = in.U16();
    w.qos.useFec = (settings & 0x80) == 0;
    w.qos.pool = pool;
    w.qos.MDStartQos("Video");
    w.qos.FecDecode_Start();

    static uint8_t datagram[4096];
    uint16_t seq = in.U16();
    int records = 0;
    while (in.Has(1) && records++ < 4000) {
        const uint8_t control = in.U8();
        w.clock.Advance(control >> 3);  // 0..31 ms between datagrams
        size_t len = 0;
        if (control & 1) {
            len = in.U16() % sizeof(datagram);
            const size_t take = len < in.n ? len : in.n;
            std::memcpy(datagram, in.p, take);
            in.p += take;
            in.n -= take;
            len = take;
        } else {
            seq = static_cast<uint16_t>(seq + static_cast<int8_t>(in.U8()));
            static const uint8_t kTypes[8] = {14, 114, 16, 116, 22, 122, 12, 14};
            const uint8_t pt = kTypes[(control >> 1) & 7];
            const uint8_t g = in.U8(), k = in.U8(), pos = in.U8();
            const size_t payload = in.U8() * 4u;
            datagram[0] = 0x90;
            datagram[1] = pt;
            KvRtp_Put16(datagram + 2, seq);
            KvRtp_Put32(datagram + 4, w.clock.NowMs());
            KvRtp_Put32(datagram + 8, 1234);
            KvRtp_Put16(datagram + 12, 18);
            KvRtp_Put16(datagram + 14, 1);
            datagram[16] = g;
            datagram[17] = k;
            datagram[18] = pos;
            datagram[19] = 0;
            std::memset(datagram + 20, 0x5A, payload);
            if ((pt == 16 || pt == 116) && payload >= 8) {
                // A parity header: block size three times (big-endian), then k.
                const uint16_t block = static_cast<uint16_t>(payload - 7);
                for (int i = 0; i < 3; ++i) KvRtp_Put16(datagram + 20 + 2 * i, block);
                datagram[26] = k;
            }
            len = 20 + payload;
        }
        InputRtpData(&w.rtp, pool, &w.qos, datagram, static_cast<int>(len));
    }
    w.qos.MDCloseQos();
    w.qos.FecDecode_Stop();
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(pool, &freeCount, &peak);
    if (freeCount != poolSize) std::abort();  // a buffer leaked
    return 0;
}

// Arbitrary packet sequences with arbitrary FEC bytes into the FEC group
// decoder: it must not crash, leak or keep a buffer, whatever it is fed.
//
// The input is a little program. Each step starts with an operation byte:
//   raw packet     FEC bytes, payload type, header and payload all from the input
//   real group     a correctly encoded group (k, m, sizes from the input) with
//                  packets dropped, repeated or damaged as the input says
//   question       the gap check and the can-FEC-recover question on a packet
//   stop/start, buffer shortage on/off, disable, kernel choice
// After the run the decoder is stopped and every buffer must be in its pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../tests/fec/FecTestUtil.h"
#include "KvFecDecProcess.h"
#include "KvGfKernels.h"
#include "KvPacketBufman.h"

namespace {

constexpr uint32_t kPoolSize = 200;
constexpr int kMaxSteps = 400;

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    bool Empty() const { return m_at >= m_n; }
    uint8_t U8() { return m_at < m_n ? m_d[m_at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    void Bytes(uint8_t* out, size_t len) {
        for (size_t i = 0; i < len; ++i) out[i] = U8();
    }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_at = 0;
};

class FuzzDec : public CKvFecDecProcess {
public:
    explicit FuzzDec(PacketBufMan* pool) : m_pool(pool) {}
    void FecDecode_OnLoss() override { ++losses; }
    void FecDecode_Output(PacketBuffer* p) override {
        if (p->headerLen > KV_PACKET_HEADER_ROOM || p->payloadLen > p->capacity) __builtin_trap();
        // Touch every byte handed on, so that the sanitizer sees any stray length.
        const uint8_t* b = p->Payload() - p->headerLen;
        for (uint32_t i = 0; i < p->headerLen + p->payloadLen; ++i) sink += b[i];
        if (p->payloadType != RTP_PT_FEC) ++m_ullHandedOn;
    }
    PacketBuffer* FecDecode_NewBuffer() override { return starve ? nullptr : PacketBufMan_Get(m_pool); }
    bool starve = false;
    int losses = 0;
    unsigned sink = 0;

private:
    PacketBufMan* m_pool;
};

const uint8_t kTypes[] = {14, RTP_PT_FEC, RTP_PT_REPORT, 114, 116, RTP_PT_REPORT_RESENT, 12, 0};

// A packet whose every field comes from the input.
PacketBuffer* RawPacket(PacketBufMan* pool, Reader& r) {
    PacketBuffer* b = PacketBufMan_Get(pool);
    if (!b) return nullptr;
    const uint8_t sel = r.U8();
    b->headerLen = (sel & 0x80) ? r.U8() % (KV_PACKET_HEADER_ROOM + 1) : 20;
    b->payloadLen = r.U16() % (KV_PACKET_CAPACITY + 1);
    b->payloadLen16 = static_cast<uint16_t>(b->payloadLen);
    b->seq = r.U16();
    b->timestamp = r.U16();
    b->payloadType = (sel & 0x40) ? r.U8() : kTypes[sel & 7];
    b->marker = r.U8() & 1;
    b->fecGroup = r.U8();
    b->fecGroupSize = (sel & 0x20) ? r.U8() : static_cast<uint8_t>(1 + r.U8() % 76);
    b->fecPos = (sel & 0x10) ? r.U8() : static_cast<uint8_t>(r.U8() % (b->fecGroupSize ? b->fecGroupSize : 1));
    r.Bytes(b->Payload() - b->headerLen, b->headerLen);
    // The parity header and the first bytes from the input, the rest a pattern.
    const size_t given = b->payloadLen < 64 ? b->payloadLen : 64;
    r.Bytes(b->Payload(), given);
    for (size_t i = given; i < b->payloadLen; ++i) b->Payload()[i] = static_cast<uint8_t>(i * 13);
    return b;
}

void Put(FuzzDec& dec, PacketBuffer* p) {
    if (!p) return;
    dec.FecDecode_Put(p);
    p->Release();
}

void RealGroup(FuzzDec& dec, PacketBufMan* pool, Reader& r) {
    const int k = 1 + r.U8() % 76;
    const int m = 1 + r.U8() % 76;
    const uint8_t groupNo = r.U8();
    const uint16_t seq = r.U16();
    const std::vector<int> lens = {r.U16() % 1990, r.U8(), r.U16() % 1990};
    fectest::Group g = fectest::MakeGroup(groupNo, k, m, seq, lens, r.U8());
    std::vector<fectest::PacketFields> all = g.media;
    all.insert(all.end(), g.parity.begin(), g.parity.end());
    for (fectest::PacketFields& s : all) {
        const uint8_t fate = r.U8();
        if (fate < 64) continue;                // lost
        if (fate >= 248 && !s.payload.empty())  // damaged
            s.payload[r.U16() % s.payload.size()] ^= static_cast<uint8_t>(1 + r.U8() % 255);
        Put(dec, fectest::MakePacket(pool, s));
        if (fate >= 240 && fate < 248) Put(dec, fectest::MakePacket(pool, s));  // repeated
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PacketBufMan* pool = PacketBufMan_CreateNew(kPoolSize, "FecDecFuzz");
    Reader r(data, size);
    {
        const kv::gf::Kernel kernels[] = {kv::gf::Kernel::Scalar, kv::gf::Kernel::Ssse3, kv::gf::Kernel::Avx2,
                                          kv::gf::Kernel::Gfni};
        kv::gf::ForceKernel(kernels[r.U8() & 3]);  // unavailable ones are refused
        FuzzDec dec(pool);
        if (dec.FecDecode_CreateNew() != 0 || dec.FecDecode_Start() != 0) __builtin_trap();
        for (int step = 0; step < kMaxSteps && !r.Empty(); ++step) {
            const uint8_t op = r.U8();
            switch (op % 10) {
                case 0: case 1: case 2: case 3:
                    Put(dec, RawPacket(pool, r));
                    break;
                case 4: case 5:
                    RealGroup(dec, pool, r);
                    break;
                case 6: {
                    PacketBuffer* p = RawPacket(pool, r);
                    if (p) {
                        dec.FecDecode_GapCheck(p);
                        dec.FecDecode_cannotRecover(p);
                        p->Release();
                    }
                    break;
                }
                case 7:
                    dec.FecDecode_Stop();
                    dec.FecDecode_Start();
                    break;
                case 8:
                    dec.starve = !dec.starve;
                    break;
                default:
                    if (op == 255) dec.FecDecode_Disable();
                    uint64_t a, b;
                    dec.FecDecode_Statistics(&a, &b);
                    int k, m;
                    dec.FecDecode_GroupParams(&k, &m);
                    break;
            }
        }
        dec.FecDecode_Stop();
    }
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(pool, &freeCount, &peak);
    if (freeCount != kPoolSize) __builtin_trap();  // a buffer was kept
    kv::gf::ResetKernel();
    return 0;
}

// Arbitrary datagrams into the video request input of two communicators: one
// that sends media and answers requests (its video store filled with its own
// packets), one receive-only. Whatever arrives, the receive-only one resends
// nothing, and the answering one resends at most one request's bound of
// packets per packet it sends, never more than the per-second bound.
//
// Input: records, each a control byte. Low bit 0: a raw datagram (one length
// byte, then that many bytes). Low bit 1: a well-formed request datagram built
// from five bytes (sequence step, type, first, span), so that records reach
// the parser and the store as well as the header and block checks. Every
// record is followed by one packet sent on the video channel (which serves one
// waiting request) and a clock step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeClock.h"
#include "KvAVCommn.h"
#include "KvFecEncProcess.h"
#include "KvLog.h"
#include "KvRtpBlock.h"

namespace {

int Drop(int length, const uint8_t*, void*) { return length; }
void DiscardLog(void*, int, const char*) {}

struct Link {
    explicit Link(kv::Clock* clock, bool answer) : com(clock) {
        com.SetSendHooks(&Drop, &Drop, &Drop);
        com.SetAnswerRequests(answer);
        com.EnableVideoNack(1);
        if (!com.Create(1, 30, 28, this, this, this)) std::abort();
        // A full store: the answering side resends only from one.
        for (int i = 0; i < KV_VIDEO_STORE_SLOTS + 10; ++i) com.VideoChannel().SendReport();
    }
    CKvAVCommn com;
};

std::vector<uint8_t> RequestDatagram(uint16_t seq, uint32_t number, uint32_t type, uint16_t first, uint16_t last) {
    std::vector<uint8_t> d = {0x90, 24, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1,
                              0, 0, 0x43, 0x21, 0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0};
    uint8_t block[KV_DATA_BLOCK_HEADER_LEN + KV_REQUEST_RECORD_LEN];
    KvLe_Put32(block + 0, KvBlock_CheckCrc(77));
    KvLe_Put32(block + 4, KV_BLOCK_DATA_MAGIC);
    KvLe_Put32(block + 8, KV_REQUEST_RECORD_LEN);
    KvLe_Put32(block + 12, 77);
    KvRequest_Write(block + KV_DATA_BLOCK_HEADER_LEN, number, type, first, last);
    d.insert(d.end(), block, block + sizeof(block));
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        KvLogSetObserver(&DiscardLog, nullptr);
        return true;
    }();
    (void)quiet;
    static kv::FakeClock clock(100000);
    static kv::ScopedClock scoped(&clock);
    static Link answering(&clock, true);
    static Link receiveOnly(&clock, false);
    static uint16_t seq = 1;
    static uint32_t number = 1;

    size_t i = 0;
    while (i < size) {
        const uint8_t control = data[i++];
        std::vector<uint8_t> d;
        if ((control & 1) == 0) {
            if (i >= size) break;
            const size_t n = data[i++];
            const size_t take = n < size - i ? n : size - i;
            d.assign(data + i, data + i + take);
            i += take;
        } else {
            if (size - i < 5) break;
            seq = static_cast<uint16_t>(seq + data[i]);
            const uint32_t type = data[i + 1] & 3;
            const uint16_t first = static_cast<uint16_t>((data[i + 2] << 8) | data[i + 3]);
            const uint16_t last = static_cast<uint16_t>(first + data[i + 4] * (control & 2 ? 257 : 1));
            d = RequestDatagram(seq, number++, type, first, last);
            i += 5;
        }
        for (Link* link : {&answering, &receiveOnly}) {
            std::vector<uint8_t> copy = d;  // the intake may rewrite CSRC words
            if (!copy.empty()) link->com.VideoRequestInput(static_cast<int>(copy.size()), copy.data());
            const uint64_t before = link->com.VideoChannel().FecEncode_Resent();
            link->com.VideoChannel().SendReport();
            const uint64_t resent = link->com.VideoChannel().FecEncode_Resent() - before;
            if (resent > static_cast<uint64_t>(link == &answering ? FEC_MAX_REQUEST_SPAN : 0)) std::abort();
        }
        clock.Advance(control >> 4);
    }
    return 0;
}

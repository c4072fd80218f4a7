#include "KvRecvCore.h"

#include <cmath>

#include "KvRtp.h"
#include "KvRtpBlock.h"

namespace kvrecv {

void DurationHistogram::Add(uint64_t us) {
    ++m_count;
    m_sumUs += us;
    if (us > m_maxUs) m_maxUs = us;
    const uint64_t bin = us / kBinUs;
    if (bin < kBins)
        ++m_bins[bin];
    else
        ++m_overflow;
}

double DurationHistogram::QuantileMs(double q) const {
    if (m_count == 0) return 0.0;
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(m_count)));
    if (rank < 1) rank = 1;
    if (rank > m_count) rank = m_count;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < kBins; ++b) {
        seen += m_bins[b];
        if (seen >= rank) return (b * double{kBinUs} + kBinUs / 2.0) / 1000.0;
    }
    return MaxMs();
}

// RTP fixed header (12 bytes, network order), then CSRCs and the extension:
//
//   0 V=2 P X CC | 1 M PT | 2 sequence | 4 timestamp | 8 SSRC | 12 CSRC x CC
//   [ext: 2 id | 2 length in words | data]
//
// then a slice block (28-byte header, little-endian) whose data, for the
// first slice of a unit, starts with the media unit header (pts at 16).
bool VideoDatagramPts(std::span<const uint8_t> d, uint32_t* ptsMs) {
    if (d.size() <= KV_RTP_FIXED_HEADER_LEN) return false;
    const uint8_t b0 = d[0];
    const uint8_t pt = d[1] & 0x7F;
    if ((b0 >> 6) != 2 || (b0 & 0x20) != 0) return false;
    if (pt != KV_RTP_PT_VIDEO && pt != KV_RTP_PT_VIDEO + KV_RTP_PT_RETRANS_OFFSET) return false;
    size_t header = KV_RTP_FIXED_HEADER_LEN + 4u * (b0 & 0x0F);
    if ((b0 & 0x10) != 0) {
        if (header + 4 > d.size()) return false;
        const size_t words = (size_t{d[header + 2]} << 8) | d[header + 3];
        header += 4 + 4 * words;
    }
    if (header >= d.size()) return false;
    KvBlockHeader block;
    std::span<const uint8_t> data;
    if (KvBlock_Parse(d.subspan(header), /*sliceMode=*/true, &block, &data) != KvBlockStatus::Ok) return false;
    if (block.magic != KV_BLOCK_DATA_MAGIC || block.sliceIndex != 0) return false;
    KvMediaUnitHeader unit;
    if (!KvMediaUnit_Read(data, &unit) || unit.kind != KV_MEDIA_UNIT_KIND) return false;
    *ptsMs = unit.ptsMs;
    return true;
}

void ArrivalTable::Note(uint32_t ptsMs, uint64_t arrivalUs) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Datagrams of one frame come together: the latest frame is the usual hit.
    if (m_slots[m_last].used && m_slots[m_last].pts == ptsMs) {
        m_slots[m_last].arrivalUs = arrivalUs;
        return;
    }
    for (size_t i = 0; i < kSlots; ++i) {
        if (m_slots[i].used && m_slots[i].pts == ptsMs) {
            m_slots[i].arrivalUs = arrivalUs;  // a late or resent piece of an older frame
            return;
        }
    }
    m_last = m_next;
    m_slots[m_next] = Slot{true, ptsMs, arrivalUs};
    m_next = (m_next + 1) % kSlots;
}

bool ArrivalTable::Find(uint32_t ptsMs, uint64_t* arrivalUs) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Slot& s : m_slots) {
        if (s.used && s.pts == ptsMs) {
            *arrivalUs = s.arrivalUs;
            return true;
        }
    }
    return false;
}

}  // namespace kvrecv

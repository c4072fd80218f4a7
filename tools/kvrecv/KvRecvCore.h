#pragma once
// Pure pieces of the diagnostic receiver: a fixed-size histogram of
// durations with its percentiles, the table that remembers when the last
// datagram of each video frame arrived, and the reading of a video
// datagram's presentation time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kvrecv {

// Durations in microseconds, counted in 10 us bins up to 2 s; longer ones go
// to an overflow count (their exact maximum is kept). The bins are made once
// by the constructor: adding a sample allocates nothing.
class DurationHistogram {
public:
    static constexpr uint32_t kBinUs = 10;
    static constexpr uint32_t kBins = 200000;  // 2 s

    DurationHistogram() : m_bins(kBins, 0) {}

    void Add(uint64_t us);
    uint64_t Count() const { return m_count; }
    // The q-quantile (0 < q <= 1) in milliseconds: the middle of the bin that
    // holds the ceil(q * count)-th smallest sample; the maximum when that
    // sample is in the overflow. 0 without samples.
    double QuantileMs(double q) const;
    double MeanMs() const { return m_count ? static_cast<double>(m_sumUs) / m_count / 1000.0 : 0.0; }
    double MaxMs() const { return static_cast<double>(m_maxUs) / 1000.0; }

private:
    std::vector<uint32_t> m_bins;
    uint64_t m_overflow = 0;
    uint64_t m_count = 0;
    uint64_t m_sumUs = 0;
    uint64_t m_maxUs = 0;
};

// Presentation time of the video unit a datagram carries: an RTP packet of
// the video payload type (or its retransmission form) whose payload is a
// slice block starting a unit, with the unit's 36-byte header in front of
// the media. false for parity, reports, request records and anything that
// does not parse. The block's CRC is checked; nothing else is trusted.
bool VideoDatagramPts(std::span<const uint8_t> datagram, uint32_t* ptsMs);

// When the latest datagram of each recent video frame arrived, by the
// frame's presentation time. Written by the video receive thread, read by
// the video output thread; a small lock guards it.
class ArrivalTable {
public:
    static constexpr size_t kSlots = 256;

    void Note(uint32_t ptsMs, uint64_t arrivalUs);
    // false when the frame is not (or no longer) in the table.
    bool Find(uint32_t ptsMs, uint64_t* arrivalUs) const;

private:
    struct Slot {
        bool used = false;
        uint32_t pts = 0;
        uint64_t arrivalUs = 0;
    };
    mutable std::mutex m_lock;
    Slot m_slots[kSlots];  // guarded by m_lock
    size_t m_next = 0;     // guarded by m_lock: slot to take for a new frame
    size_t m_last = 0;     // guarded by m_lock: slot of the latest frame noted
};

}  // namespace kvrecv

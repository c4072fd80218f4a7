#pragma once
// The diagnostic receiver's workings, apart from its command line: a
// fixed-size histogram of durations with its percentiles, the table that
// remembers when the last datagram of each video frame arrived, the reading
// of a video datagram's presentation time, and the receiver itself (a media
// process that reports every unit, picture and PCM block as a line and
// gathers the totals printed at exit).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KvRTPComm.h"
#include "MediaProcess.h"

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

// A media process that prints what the link hands over:
//   au <pts_ms> <len> <crc32> <damaged> <key>
//   video <channel> <pts_ms> <width> <height> <crc32-of-I420>
//   audio <channel> <pts_ms> <bytes>
// through `sink` (called on the output threads, one whole line at a time),
// appends decoded pictures to `frames` when given, and measures latency and
// decode time of every picture.
class Receiver : public CMediaProcess {
public:
    using LineSink = std::function<void(std::string_view line)>;

    Receiver(int freeze, std::FILE* frames, LineSink sink);
    ~Receiver() override;

    // Link figures that are only there while the link is open: read them
    // before Close.
    struct OpenFigures {
        float lossPct[4] = {};  // video peer, video own, audio peer, audio own
        int reportRttMs = 0;
    };
    OpenFigures ReadOpenFigures();

    // The totals line, a JSON object; call it after Close (the output threads
    // have ended and the channels keep their counts until the next Create).
    std::string TotalsJson(const OpenFigures& open, double elapsedS, const char* stoppedBy);

    void OnRemoteVideo(int channel, const uint8_t* frame, int length, uint32_t ptsMs, int width, int height,
                       int damaged, int key) override;
    void OnVideoDecoded(int channel, const uint8_t* picture, int width, int height, uint32_t ptsMs,
                        int reserved) override;
    void OnAudioDecoded(int channel, const uint8_t* pcm, int length, uint32_t ptsMs) override;

    uint64_t Units() const { return m_ullUnits.load(); }

private:
    static void Tap(void* user, KvUdpChannel channel, const uint8_t* datagram, int length);
    void Emit(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::FILE* m_pFrames;  // video output thread (opened and closed by the owner around the link)
    LineSink m_sink;
    ArrivalTable m_arrivals;  // video receive thread writes, video output thread reads
    // Video output thread.
    uint64_t m_ullDecodeStartUs = 0;
    DurationHistogram m_latency;
    DurationHistogram m_decode;
    uint64_t m_ullLatencyUnmatched = 0;
    uint64_t m_ullFrameWriteErrors = 0;
    // Any thread.
    std::atomic<uint64_t> m_ullUnits{0};
    std::atomic<uint64_t> m_ullDamaged{0};
    std::atomic<uint64_t> m_ullKey{0};
    std::atomic<uint64_t> m_ullPcmBytes{0};
    std::atomic<uint64_t> m_aullDatagrams[KV_UDP_CHANNELS] = {};
};

}  // namespace kvrecv

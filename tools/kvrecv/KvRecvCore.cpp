/*
 * Measures what the receive link delivers. Tap runs on the socket thread for every datagram: it
 * counts datagrams and, for video, reads the frame's presentation time and notes when the datagram
 * arrived. OnRemoteVideo counts each access unit, prints it and stamps when decoding starts.
 * OnVideoDecoded then turns the stamp and the noted arrival into decode-time and latency samples
 * in two DurationHistograms. After Close, TotalsJson gathers these counters and the link's own
 * figures into one JSON line; ReadOpenFigures must run before Close.
 */
#include "KvRecvCore.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <chrono>

#include "KvRtp.h"
#include "KvRtpBlock.h"
#include "KvToolPrint.h"

namespace kvrecv {

void DurationHistogram::Add(uint64_t us) {
    ++m_count;
    m_sumUs += us;
    if (us > m_maxUs) m_maxUs = us;
    // One bin per 10 us, so 25 us lands in bin 2. At 2,000,000 us the bin index reaches 200000,
    // which goes to the overflow count.
    const uint64_t bin = us / kBinUs;
    if (bin < kBins)
        ++m_bins[bin];
    else
        ++m_overflow;
}

double DurationHistogram::QuantileMs(double q) const {
    if (m_count == 0) return 0.0;
    // With 4 samples and q = 0.5 the rank is 2; q near 0 is raised to rank 1.
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(m_count)));
    if (rank < 1) rank = 1;
    if (rank > m_count) rank = m_count;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < kBins; ++b) {
        seen += m_bins[b];
        // Bins are summed until the rank is reached, and the bin's middle is reported. With one
        // sample in bin 0 and three in bin 3, rank 2 gives (30 + 5) / 1000 = 0.035 ms.
        if (seen >= rank) return (b * double{kBinUs} + kBinUs / 2.0) / 1000.0;
    }
    // Only reached when the ranked sample lies in the overflow.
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
    // A datagram no longer than the 12-byte fixed header has no payload to read.
    if (d.size() <= KV_RTP_FIXED_HEADER_LEN) return false;
    const uint8_t b0 = d[0];
    const uint8_t pt = d[1] & 0x7F;
    // The version must be 2 and the padding bit clear.
    if ((b0 >> 6) != 2 || (b0 & 0x20) != 0) return false;
    if (pt != KV_RTP_PT_VIDEO && pt != KV_RTP_PT_VIDEO + KV_RTP_PT_RETRANS_OFFSET) return false;
    // Each CSRC adds 4 bytes; the low four bits of byte 0 give the count.
    size_t header = KV_RTP_FIXED_HEADER_LEN + 4u * (b0 & 0x0F);
    if ((b0 & 0x10) != 0) {
        if (header + 4 > d.size()) return false;
        // The extension length, big-endian in words, excludes its own 4-byte header, so one word
        // moves the payload start by 8.
        const size_t words = (size_t{d[header + 2]} << 8) | d[header + 3];
        header += 4 + 4 * words;
    }
    // The block must have at least one byte to parse.
    if (header >= d.size()) return false;
    KvBlockHeader block;
    std::span<const uint8_t> data;
    if (KvBlock_Parse(d.subspan(header), /*sliceMode=*/true, &block, &data) != KvBlockStatus::Ok) return false;
    // Only the first slice of a unit carries the unit header with the pts.
    if (block.magic != KV_BLOCK_DATA_MAGIC || block.sliceIndex != 0) return false;
    KvMediaUnitHeader unit;
    if (!KvMediaUnit_Read(data, &unit) || unit.kind != KV_MEDIA_UNIT_KIND) return false;
    *ptsMs = unit.ptsMs;
    return true;
}

// Each call replaces the stored time, so a slot ends up holding the arrival of the last datagram
// seen for that frame.
void ArrivalTable::Note(uint32_t ptsMs, uint64_t arrivalUs) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Datagrams of one frame come together: the latest frame is the usual hit.
    if (m_slots[m_last].used && m_slots[m_last].pts == ptsMs) {
        m_slots[m_last].arrivalUs = arrivalUs;
        return;
    }
    // A full scan matches a frame that is not the latest, so its time is updated rather than given
    // a second slot.
    for (size_t i = 0; i < kSlots; ++i) {
        if (m_slots[i].used && m_slots[i].pts == ptsMs) {
            m_slots[i].arrivalUs = arrivalUs;  // a late or resent piece of an older frame
            return;
        }
    }
    // New frames take slots round-robin; the 257th distinct frame overwrites the oldest, which
    // Find then no longer reports.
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

namespace {

// The steady clock is used on both the socket and output threads, so their differences are valid
// durations.
uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Returns 0 when nothing was counted, so the loss fields then read 1.000000.
double Ratio(uint64_t part, uint64_t whole) { return whole ? static_cast<double>(part) / whole : 0.0; }

std::string HistogramJson(const DurationHistogram& h) {
    return kvtool::Format("{\"samples\":%" PRIu64 ",\"median\":%.3f,\"p99\":%.3f,\"mean\":%.3f,\"max\":%.3f}",
                          h.Count(), h.QuantileMs(0.5), h.QuantileMs(0.99), h.MeanMs(), h.MaxMs());
}

}  // namespace

// The tap is registered with this object as its user pointer; Tap casts it back.
Receiver::Receiver(int freeze, std::FILE* frames, LineSink sink)
    : CMediaProcess(freeze), m_pFrames(frames), m_sink(std::move(sink)) {
    Terminal().Endpoint().SetReceiveTap(&Receiver::Tap, this);
}

// Close runs before the members the callbacks use are destroyed.
Receiver::~Receiver() { Close(); }

void Receiver::Emit(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (n < 0 || !m_sink) return;
    // Text longer than 511 characters is cut; the view is valid only for the sink call.
    m_sink(std::string_view(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1));
}

void Receiver::OnRemoteVideo(int channel, const uint8_t* frame, int length, uint32_t ptsMs, int width, int height,
                             int damaged, int key) {
    // Only non-empty units are counted and printed.
    if (frame && length > 0) {
        m_ullUnits.fetch_add(1, std::memory_order_relaxed);
        if (damaged) m_ullDamaged.fetch_add(1, std::memory_order_relaxed);
        if (key) m_ullKey.fetch_add(1, std::memory_order_relaxed);
        Emit("au %u %d %08x %d %d", ptsMs, length, KvBlock_Crc32(frame, static_cast<size_t>(length)), damaged, key);
    }
    // The stamp is taken even for empty units and before the base class handles the unit, so
    // decode time includes its work. The field holds only the latest unit's start.
    m_ullDecodeStartUs = NowUs();
    CMediaProcess::OnRemoteVideo(channel, frame, length, ptsMs, width, height, damaged, key);
}

void Receiver::OnVideoDecoded(int channel, const uint8_t* picture, int width, int height, uint32_t ptsMs, int) {
    const uint64_t now = NowUs();
    // A picture drained at a stream's end waited for the end, not for the
    // decoder: it says nothing about latency or decode time.
    if (!DrainingVideo()) {
        m_decode.Add(now - m_ullDecodeStartUs);
        uint64_t arrival = 0;
        // Arrivals later than now, or pictures whose frame has left the table, count as unmatched
        // instead of producing a latency sample.
        if (m_arrivals.Find(ptsMs, &arrival) && arrival <= now)
            m_latency.Add(now - arrival);
        else
            ++m_ullLatencyUnmatched;
    }
    // An I420 picture is width*height luma bytes plus two quarter-size chroma planes; 1280x720
    // gives 1,382,400 bytes.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
    Emit("video %d %u %d %d %08x", channel, ptsMs, width, height, KvBlock_Crc32(picture, bytes));
    // A short write is counted, not reported, and writing continues.
    if (m_pFrames && std::fwrite(picture, 1, bytes, m_pFrames) != bytes) ++m_ullFrameWriteErrors;
}

void Receiver::OnAudioDecoded(int channel, const uint8_t*, int length, uint32_t ptsMs) {
    m_ullPcmBytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    Emit("audio %d %u %d", channel, ptsMs, length);
}

void Receiver::Tap(void* user, KvUdpChannel channel, const uint8_t* datagram, int length) {
    auto* self = static_cast<Receiver*>(user);
    // Every datagram is counted by channel; the channel value indexes the array directly.
    self->m_aullDatagrams[channel].fetch_add(1, std::memory_order_relaxed);
    uint32_t pts = 0;
    // Only video datagrams are parsed; an unparsed one leaves no arrival time.
    if (channel == KV_UDP_VIDEO && length > 0 &&
        VideoDatagramPts(std::span<const uint8_t>(datagram, static_cast<size_t>(length)), &pts))
        self->m_arrivals.Note(pts, NowUs());
}

Receiver::OpenFigures Receiver::ReadOpenFigures() {
    OpenFigures f;
    // The order matches OpenFigures: video peer, video own, audio peer, audio own.
    GetTransStats(&f.lossPct[0], &f.lossPct[1], &f.lossPct[2], &f.lossPct[3]);
    f.reportRttMs = Terminal().Avcom().VideoChannel().RttMs();
    return f;
}

// The NACK and ask figures come from the video channel only; elapsedS and stoppedBy are written as
// given.
std::string Receiver::TotalsJson(const OpenFigures& open, double elapsedS, const char* stoppedBy) {
    using kvtool::Format;
    CKvAVCommn& avcom = Terminal().Avcom();
    CKvRTPSliceCommn& video = avcom.VideoChannel();
    CKvRTPSliceCommn& audio = avcom.AudioChannel();
    uint64_t vQosOut = 0, vQosAll = 0, aQosOut = 0, aQosAll = 0, vFecOut = 0, vFecAll = 0, aFecOut = 0, aFecAll = 0;
    video.GetPacketCounts(&vQosOut, &vQosAll);
    audio.GetPacketCounts(&aQosOut, &aQosAll);
    video.FecDecode_Statistics(&vFecOut, &vFecAll);
    audio.FecDecode_Statistics(&aFecOut, &aFecAll);
    const CMediaProcess::Stats& s = GetStats();

    std::string json = "{";
    json += Format("\"access_units\":%" PRIu64 ",\"damaged\":%" PRIu64 ",\"key\":%" PRIu64, m_ullUnits.load(),
                   m_ullDamaged.load(), m_ullKey.load());
    json += Format(",\"decoded_pictures\":%" PRIu64 ",\"drained_pictures\":%" PRIu64 ",\"frozen\":%" PRIu64
                   ",\"decode_failed\":%" PRIu64,
                   s.videoDecoded.load(), s.videoDrained.load(), s.videoFrozen.load(), s.videoDecodeFailed.load());
    json += Format(",\"audio_frames\":%" PRIu64 ",\"pcm_bytes\":%" PRIu64 ",\"pcm_blocks\":%" PRIu64
                   ",\"pcm_dropped\":%" PRIu64 ",\"audio_decode_failed\":%" PRIu64 ",\"audio_concealed\":%" PRIu64,
                   s.audioFrames.load(), m_ullPcmBytes.load(), s.pcmBlocks.load(), s.pcmDropped.load(),
                   s.audioDecodeFailed.load(), s.audioConcealed.load());
    json += Format(",\"invalid_channel\":%" PRIu64, s.invalidChannel.load());
    json += Format(",\"datagrams\":{\"audio\":%" PRIu64 ",\"video\":%" PRIu64 ",\"video_nack\":%" PRIu64 "}",
                   m_aullDatagrams[KV_UDP_AUDIO].load(), m_aullDatagrams[KV_UDP_VIDEO].load(),
                   m_aullDatagrams[KV_UDP_VIDEO_NACK].load());
    json += Format(",\"fec_rebuilt\":%" PRIu64 ",\"fec_rebuilt_video\":%" PRIu64 ",\"fec_rebuilt_audio\":%" PRIu64,
                   video.PacketsRebuilt() + audio.PacketsRebuilt(), video.PacketsRebuilt(), audio.PacketsRebuilt());
    json += Format(",\"nack_requested\":%u,\"nack_received\":%u,\"request_records_sent\":%" PRIu64
                   ",\"key_frame_requests\":%" PRIu64,
                   video.GetRequested(), video.GetRequestSuccesses(), avcom.RequestRecordsSent(),
                   avcom.KeyFrameRequestsMade());
    json += Format(",\"nack_reasks\":%" PRIu64 ",\"nack_reasked\":%" PRIu64 ",\"nack_reasks_throttled\":%" PRIu64
                   ",\"nack_given_up\":%" PRIu64 ",\"gaps_left_to_fec\":%" PRIu64,
                   video.GetReasks(), video.GetReaskedPackets(), video.GetReasksThrottled(), video.GetGivenUp(),
                   video.GetLeftToFec());
    json += Format(",\"nack_asked_ahead\":%" PRIu64 ",\"nack_asked_ahead_packets\":%" PRIu64, video.GetAskedAhead(),
                   video.GetAskedAheadPackets());
    json += Format(",\"frames_dropped_behind\":%" PRIu64 ",\"frames_dropped_to_key\":%" PRIu64
                   ",\"catch_up_skips\":%" PRIu64 ",\"audio_late\":%" PRIu64 ",\"playout_target_ms\":%u",
                   Terminal().FramesDroppedBehind(), Terminal().FramesDroppedToKey(), Terminal().CatchUpSkips(),
                   Terminal().Output().GetStats().audioLate.load(), Terminal().Output().GetStats().videoTargetMs.load());
    // Loss is 1 minus the share that came through, so 990 of 1000 gives 0.010000; the after-FEC
    // figures use the decoder's counts.
    json += Format(",\"loss_before_fec\":{\"video\":%.6f,\"audio\":%.6f}", 1.0 - Ratio(vQosOut, vQosAll),
                   1.0 - Ratio(aQosOut, aQosAll));
    json += Format(",\"loss_after_fec\":{\"video\":%.6f,\"audio\":%.6f}", 1.0 - Ratio(vFecOut, vFecAll),
                   1.0 - Ratio(aFecOut, aFecAll));
    json += Format(",\"loss_pct\":{\"video_peer\":%.1f,\"video_own\":%.1f,\"audio_peer\":%.1f,\"audio_own\":%.1f}",
                   open.lossPct[0], open.lossPct[1], open.lossPct[2], open.lossPct[3]);
    json += Format(",\"rtt_ms\":{\"report\":%d,\"nack\":%d}", open.reportRttMs, video.GetMeasuredRttMs());
    json += ",\"latency_ms\":" + HistogramJson(m_latency);
    json += Format(",\"latency_unmatched\":%" PRIu64, m_ullLatencyUnmatched);
    json += ",\"decode_ms\":" + HistogramJson(m_decode);
    json += Format(",\"pool_missing_at_close\":{\"audio\":%u,\"video\":%u,\"video_nack\":%u}",
                   audio.PoolBuffersMissingAtClose(), video.PoolBuffersMissingAtClose(),
                   avcom.VideoNackChannel().PoolBuffersMissingAtClose());
    json += Format(",\"strays\":{\"audio\":%" PRIu64 ",\"video\":%" PRIu64 "}", audio.GetStrays(), video.GetStrays());
    json += Format(",\"units_refused\":%" PRIu64 ",\"frame_write_errors\":%" PRIu64, Terminal().UnitsRefused(),
                   m_ullFrameWriteErrors);
    json += Format(",\"seconds\":%.3f,\"stopped_by\":\"%s\"}", elapsedS, stoppedBy);
    return json;
}

}  // namespace kvrecv

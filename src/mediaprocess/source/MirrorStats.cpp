/*
 * Builds one text line of mirror statistics from the terminal's output counters, the media process
 * counters, the video channel's packet counts and the presentation figures passed in. The object
 * keeps the frame count and buffered-time sum from the previous call, so each call reports the
 * mean buffered delay per frame since the last one. Dropped frames are the sum of five causes, and
 * each cause is also listed on its own.
 */
#include "MirrorStats.h"

#include <cinttypes>
#include <cstdio>

#include "MediaProcess.h"

namespace {
// A negative count means the figure is unknown and prints as "-".
std::string Count(int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); }
}  // namespace

std::string KvMirrorStats::Line(const CMediaProcess& media, const KvPresentFigures& present) {
    const CKvTerminal& term = media.Terminal();
    const CAVStreamOutput::Stats& out = term.Output().GetStats();
    const CMediaProcess::Stats& mp = media.GetStats();
    const CKvRTPSliceCommn& video = term.Avcom().VideoChannel();

    const uint64_t frames = out.videoFrames.load();
    const uint64_t bufferedSum = out.videoBufferedMsSum.load();
    // Mean buffered milliseconds per frame since the previous call. For example, 100 frames with a
    // 5000 ms sum before and 130 frames with 6200 ms now give 1200 / 30 = 40 ms. With no new
    // frames the previous mean is kept.
    if (frames > m_ullLastFrames)
        m_dLastDelayMs = static_cast<double>(bufferedSum - m_ullLastBufferedSum) /
                         static_cast<double>(frames - m_ullLastFrames);
    m_ullLastFrames = frames;
    m_ullLastBufferedSum = bufferedSum;

    const uint64_t late = term.FramesDroppedBehind();
    const uint64_t keySkip = term.FramesDroppedToKey();
    const uint64_t frozen = mp.videoFrozen.load();
    const uint64_t queueFull = out.videoDropped.load();
    // A negative display-skip count is unknown and adds nothing to the dropped total.
    const uint64_t display = present.displaySkipped > 0 ? static_cast<uint64_t>(present.displaySkipped) : 0;
    uint64_t handedOn = 0, all = 0;
    video.GetPacketCounts(&handedOn, &all);
    // Lost is the packets counted minus those handed on, except that nothing handed on out of
    // exactly one counted packet reports zero.
    const uint64_t lost = handedOn == 0 && all == 1 ? 0 : all - handedOn;
    const double present_ = present.presentMs >= 0 ? present.presentMs : 0;
    // The receiver delay is the buffered delay plus the presentation time, where a negative
    // presentation time counts as zero.
    const double receiverDelay = m_dLastDelayMs + present_;

    // snprintf cuts the text at 767 characters, so a longer line loses its tail rather than
    // overflowing.
    char line[768];
    std::snprintf(line, sizeof(line),
                  "stats framesReceived=%" PRIu64 " framesDecoded=%" PRIu64 " framesShown=%s framesDropped=%" PRIu64
                  " (late=%" PRIu64 " keySkip=%" PRIu64 " frozen=%" PRIu64 " queueFull=%" PRIu64 " display=%s)"
                  " jitterBufferTargetDelay=%ums jitter=%ums jitterBufferDelay=%.0fms roundTripTime=%ums"
                  " nackCount=%u retransmittedPacketsReceived=%u fecPacketsRecovered=%" PRIu64
                  " packetsLost=%" PRIu64 " keyFramesRequested=%" PRIu64
                  " receiverDelay=%.0fms audioVideoOffset=%dms audioLate=%" PRIu64,
                  frames, mp.videoDecoded.load(), Count(present.shown).c_str(),
                  late + keySkip + frozen + queueFull + display, late, keySkip, frozen, queueFull,
                  Count(present.displaySkipped).c_str(), out.videoTargetMs.load(), out.videoJitterMs.load(),
                  m_dLastDelayMs, out.rttMs.load(), video.GetRequested(), video.GetRequestSuccesses(),
                  video.PacketsRebuilt(), lost, term.Avcom().KeyFrameRequestsMade(), receiverDelay,
                  out.avOffsetMs.load(), out.audioLate.load());
    return line;
}

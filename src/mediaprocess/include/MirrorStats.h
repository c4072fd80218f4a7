#pragma once
// One line of figures about the UDP mirror, for `--stats`: what the link
// received, what was decoded, shown and dropped (by reason), the jitter
// buffer's hold and the spread it measured, retransmission and FEC, and the
// sound's offset from its pictures. Names follow the statistics of WebRTC
// (jitterBufferDelay, framesDropped, nackCount, ...) so that people who know
// those read them at once:
//
//   stats framesReceived=… framesDecoded=… framesShown=… framesDropped=…
//         (late=… keySkip=… frozen=… queueFull=… display=…)
//         jitterBufferTargetDelay=…ms jitter=…ms jitterBufferDelay=…ms
//         roundTripTime=…ms nackCount=… retransmittedPacketsReceived=…
//         fecPacketsRecovered=… packetsLost=… keyFramesRequested=…
//         receiverDelay=…ms audioVideoOffset=…ms audioLate=…
//
// Counters are totals since the link opened; jitterBufferDelay is the mean
// time a frame spent in the buffer over the last interval; receiverDelay is
// the estimate from a frame's last packet to the screen (hold, decode and
// drawing; the sender and network before the first packet are not in it,
// since the sender's clock is not ours).
#include <cstdint>
#include <string>

class CMediaProcess;

// What the presentation adds (negative: not known, printed as "-").
struct KvPresentFigures {
    int64_t shown = -1;          // pictures drawn
    int64_t displaySkipped = -1;  // pictures the window skipped for a newer one
    double presentMs = -1;       // decoder -> screen, median
};

class KvMirrorStats {
public:
    // The line for now; keeps what it needs for the next interval's means.
    std::string Line(const CMediaProcess& media, const KvPresentFigures& present);

private:
    uint64_t m_ullLastBufferedSum = 0;
    uint64_t m_ullLastFrames = 0;
    double m_dLastDelayMs = 0;
};

#pragma once
// KvAudioDrift: keeps the wave output's queue short and steady when the
// sender's sample clock and the sound card's clock differ.
//
// The sender produces 44,100 frames per second by its own clock and the card
// plays 44,100 frames per second by another; a difference of 0.2 % makes the
// queue between them grow (or shrink) by 88 frames, 2 ms, every second, and
// with it the delay of the sound behind the pictures. For every block handed
// to the player this core decides, from the queue's fill at that moment:
//
//  (a) whether the block is dropped whole, because it would take the queue
//      past its bound (a burst; the queue stays bounded whatever comes in);
//  (b) otherwise, how many single frames to remove from it (queue too full)
//      or to duplicate in it (queue too empty), spread evenly over the block,
//      so that the smoothed fill returns to its target.
//
// Numbers (defaults, all adjustable in KvAudioDriftConfig):
//
//   target fill   40 ms  queued beyond the device's own buffer
//   bound        100 ms  a block that would take the ring past it is dropped
//   smoothing      1 s   exponential average over audio time
//   dead band     ±6 ms  smoothed error that starts corrections; they stop
//                        again once the error is back within ±1 ms
//   full scale    10 ms  error at which the correction reaches its maximum
//   max rate     0.5 %   of the frames (5 per 1024-frame block)
//
// The correction rate is proportional to the smoothed error, so a steady
// drift settles where the correction matches it: 0.2 % drift sits 4 ms from
// the target, correcting 0.2 % of the frames. A stream whose fill stays
// within the dead band is left untouched, bit for bit.
//
// Measuring the fill: the ring's fill saw-tooths by a whole block as blocks
// arrive and by a whole device buffer when the device pulls one. The caller
// gives, besides the ring's fill, how much of the device's last pull is still
// to be played (estimated from the time since that pull); ring + that - half
// a pull is a continuous measure of the queue whose mean is the ring's mean
// fill. It is then averaged over about a second of audio.
//
// The smoothed fill starts at the target: the first blocks count as on target
// and the average moves towards the real fill over about a second, so a short
// stream that stays near the target is never touched.
//
// Pure and single-threaded: no clock, no lock, no allocation. The caller owns
// one instance per stream and calls Decide, then Apply, for every block.
#include <cstddef>
#include <cstdint>
#include <span>

struct KvAudioDriftConfig {
    int rateHz = 44100;            // frames per second
    int frameBytes = 4;            // bytes of one frame (16-bit stereo)
    int devicePullFrames = 1024;   // frames the device takes from the ring at a time
    int targetMs = 40;             // wanted ring fill (beyond the device buffer)
    int boundMs = 100;             // most the ring may hold
    int smoothingMs = 1000;        // time constant of the fill average, in audio time
    int startBandMs = 6;           // |smoothed error| that starts corrections
    int stopBandMs = 1;            // |smoothed error| that ends them
    int fullScaleMs = 10;          // error at which the correction rate is at its maximum
    int maxCorrectionPpm = 5000;   // most frames corrected, per million frames
};

// The queue's fill when a block arrives.
struct KvAudioLevel {
    int64_t ringFrames = 0;    // queued in the ring, not yet taken by the device
    int64_t deviceFrames = 0;  // of the device's last pull, frames not yet played (0..pull)
};

struct KvAudioDriftDecision {
    bool drop = false;   // the whole block is refused: the ring would pass its bound
    int correction = 0;  // frames to duplicate (> 0) or remove (< 0) in the block
};

class KvAudioDrift {
public:
    explicit KvAudioDrift(const KvAudioDriftConfig& config = {});

    // Starts over: the smoothed fill back at the target, no correction running.
    void Reset();

    // Decision for a block of `blockFrames` whole frames arriving while the
    // queue stands at `level`. Every call feeds the fill average, dropped
    // blocks included. |correction| never exceeds MaxCorrectionFrames of the
    // block nor a quarter of it, and an insertion never takes the ring past
    // the bound.
    KvAudioDriftDecision Decide(const KvAudioLevel& level, int64_t blockFrames);

    // Copies the whole frames of `in` to `out`, duplicating (correction > 0)
    // or skipping (correction < 0) |correction| frames at evenly spread
    // places (frame (2i+1)*n/(2k) for i = 0..k-1, n frames, k corrections).
    // Returns the bytes written, or 0 (nothing written) when `in` is not whole
    // frames, |correction| exceeds the frame count or `out` is too small.
    static size_t Apply(std::span<const uint8_t> in, int frameBytes, int correction, std::span<uint8_t> out);

    // The most frames a block of `blockFrames` frames can be corrected by at
    // `ppm`: the rate's share plus one carried from earlier blocks.
    static constexpr int64_t MaxCorrectionFrames(int64_t blockFrames, int ppm) {
        return blockFrames * ppm / 1000000 + 1;
    }

    // In frames: the smoothed ring fill, and the configured target and bound.
    double SmoothedFillFrames() const { return m_dSmoothed; }
    int64_t TargetFrames() const { return m_nTarget; }
    int64_t BoundFrames() const { return m_nBound; }
    bool Correcting() const { return m_bActive; }
    const KvAudioDriftConfig& Config() const { return m_config; }

private:
    int64_t MsToFrames(int ms) const;

    KvAudioDriftConfig m_config;
    int64_t m_nTarget;
    int64_t m_nBound;
    double m_dSmoothingFrames;
    double m_dStartBand;
    double m_dStopBand;
    double m_dFullScale;
    double m_dSmoothed = 0;  // smoothed ring fill, frames
    bool m_bActive = false;  // correcting
    double m_dCarry = 0;     // fraction of a frame owed by earlier blocks (+ insert, - remove)
};

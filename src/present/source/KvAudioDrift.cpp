#include "KvAudioDrift.h"

#include <algorithm>
#include <cmath>
#include <cstring>

KvAudioDrift::KvAudioDrift(const KvAudioDriftConfig& config)
    : m_config(config),
      m_nTarget(MsToFrames(config.targetMs)),
      m_nBound(MsToFrames(config.boundMs)),
      m_dSmoothingFrames(static_cast<double>(std::max<int64_t>(1, MsToFrames(config.smoothingMs)))),
      m_dStartBand(static_cast<double>(MsToFrames(config.startBandMs))),
      m_dStopBand(static_cast<double>(MsToFrames(config.stopBandMs))),
      m_dFullScale(static_cast<double>(std::max<int64_t>(1, MsToFrames(config.fullScaleMs)))) {
    Reset();
}

int64_t KvAudioDrift::MsToFrames(int ms) const {
    return static_cast<int64_t>(ms) * m_config.rateHz / 1000;
}

void KvAudioDrift::Reset() {
    m_dSmoothed = static_cast<double>(m_nTarget);
    m_bActive = false;
    m_dCarry = 0;
}

KvAudioDriftDecision KvAudioDrift::Decide(const KvAudioLevel& level, int64_t blockFrames) {
    KvAudioDriftDecision decision;
    if (blockFrames <= 0) return decision;

    // Continuous measure of the ring: the device's unplayed part of its last
    // pull replaces the step the pull made, centred on half a pull.
    const int64_t device = std::clamp<int64_t>(level.deviceFrames, 0, m_config.devicePullFrames);
    const double measured =
        static_cast<double>(level.ringFrames + device) - static_cast<double>(m_config.devicePullFrames) / 2.0;
    const double weight = std::min(1.0, static_cast<double>(blockFrames) / m_dSmoothingFrames);
    m_dSmoothed += (measured - m_dSmoothed) * weight;

    if (level.ringFrames + blockFrames > m_nBound) {
        decision.drop = true;
        return decision;
    }

    const double error = m_dSmoothed - static_cast<double>(m_nTarget);
    if (!m_bActive && std::fabs(error) > m_dStartBand) {
        m_bActive = true;
    } else if (m_bActive && std::fabs(error) < m_dStopBand) {
        m_bActive = false;
        m_dCarry = 0;
    }
    if (!m_bActive) return decision;

    // Too full (error > 0): remove frames; too empty: duplicate.
    const double share = std::clamp(error / m_dFullScale, -1.0, 1.0);
    const double rate = -share * m_config.maxCorrectionPpm / 1e6;
    m_dCarry += rate * static_cast<double>(blockFrames);
    const int64_t cap = std::min(MaxCorrectionFrames(blockFrames, m_config.maxCorrectionPpm), blockFrames / 4);
    int64_t correction = std::clamp(static_cast<int64_t>(std::trunc(m_dCarry)), -cap, cap);
    // Insertions stay under the bound as well.
    correction = std::min(correction, m_nBound - level.ringFrames - blockFrames);
    m_dCarry -= static_cast<double>(correction);
    // What could not be applied is not owed for ever.
    m_dCarry = std::clamp(m_dCarry, -1.0, 1.0);
    decision.correction = static_cast<int>(correction);
    return decision;
}

size_t KvAudioDrift::Apply(std::span<const uint8_t> in, int frameBytes, int correction, std::span<uint8_t> out) {
    if (frameBytes <= 0 || in.size() % static_cast<size_t>(frameBytes) != 0) return 0;
    const size_t fb = static_cast<size_t>(frameBytes);
    const size_t n = in.size() / fb;
    const size_t k = static_cast<size_t>(correction < 0 ? -static_cast<int64_t>(correction) : correction);
    if (k > n) return 0;
    const size_t outFrames = correction >= 0 ? n + k : n - k;
    if (out.size() < outFrames * fb) return 0;
    if (k == 0) {
        if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
        return in.size();
    }

    // Runs of untouched frames between the marked ones are copied whole.
    size_t from = 0;  // first frame not yet handled
    size_t to = 0;    // bytes written
    for (size_t i = 0; i < k; ++i) {
        const size_t mark = (2 * i + 1) * n / (2 * k);
        if (correction > 0) {
            // Frames up to and including the mark, then the mark once more.
            const size_t run = (mark + 1 - from) * fb;
            std::memcpy(out.data() + to, in.data() + from * fb, run);
            to += run;
            std::memcpy(out.data() + to, in.data() + mark * fb, fb);
            to += fb;
        } else {
            // Frames before the mark; the mark itself is left out.
            const size_t run = (mark - from) * fb;
            if (run) std::memcpy(out.data() + to, in.data() + from * fb, run);
            to += run;
        }
        from = mark + 1;
    }
    const size_t rest = (n - from) * fb;
    if (rest) std::memcpy(out.data() + to, in.data() + from * fb, rest);
    return to + rest;
}

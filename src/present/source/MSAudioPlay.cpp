#include "MSAudioPlay.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "KvClock.h"
#include "KvLog.h"

namespace {

constexpr size_t kFrameBytes = KV_WAVE_FRAME_BYTES;

KvAudioDriftConfig DriftConfig(int deviceFrames) {
    KvAudioDriftConfig config;
    config.rateHz = KV_WAVE_RATE;
    config.frameBytes = KV_WAVE_FRAME_BYTES;
    config.devicePullFrames = deviceFrames;
    return config;
}

int FramesToMs(int64_t frames) {
    return static_cast<int>((frames * 1000 + KV_WAVE_RATE / 2) / KV_WAVE_RATE);
}

}  // namespace

MSAudioPlay::MSAudioPlay(kv::Clock* clock) : m_pClock(clock), m_drift(DriftConfig(KV_WAVE_DEVICE_FRAMES)) {}

MSAudioPlay::~MSAudioPlay() { Close(); }

bool MSAudioPlay::Open() {
    if (m_bOpened.load(std::memory_order_acquire) || m_unDevice != 0) return false;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        KVLOG_ERROR("Wave out open failed:%d!", -1);
        return false;
    }
    m_bAudioInit = true;

    // The ring exists before the device, so the first callback finds it.
    m_pRing.reset(new (std::nothrow) Ring{});
    if (!m_pRing) {
        KVLOG_ERROR("Wave out open failed:%d!", -1);
        Close();
        return false;
    }
    m_nWriteIndex.store(0, std::memory_order_relaxed);
    m_nDoneIndex.store(0, std::memory_order_relaxed);
    m_nReadOffset = 0;
    m_ullBytesWritten.store(0, std::memory_order_relaxed);
    m_ullBytesRead.store(0, std::memory_order_relaxed);
    m_unPullMs.store(NowMs(), std::memory_order_relaxed);
    m_stats.blocksPlayed.store(0, std::memory_order_relaxed);
    m_stats.blocksDropped.store(0, std::memory_order_relaxed);
    m_stats.framesInserted.store(0, std::memory_order_relaxed);
    m_stats.framesDropped.store(0, std::memory_order_relaxed);
    m_stats.emptyCallbacks.store(0, std::memory_order_relaxed);

    SDL_AudioSpec want{};
    want.freq = KV_WAVE_RATE;
    want.format = AUDIO_S16LSB;
    want.channels = KV_WAVE_CHANNELS;
    want.samples = KV_WAVE_DEVICE_FRAMES;  // one AAC frame per callback
    want.callback = &MSAudioPlay::AudioCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device takes, so the
    // callback always sees our format.
    m_unDevice = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_unDevice == 0) {
        KVLOG_ERROR("Wave out open failed:%d!", 0);
        Close();
        return false;
    }
    // The device opens paused: no callback runs before it is unpaused.
    const int deviceFrames = have.samples > 0 ? have.samples : KV_WAVE_DEVICE_FRAMES;
    m_nDeviceFrames.store(deviceFrames, std::memory_order_relaxed);
    m_drift = KvAudioDrift(DriftConfig(deviceFrames));
    m_bOpened.store(true, std::memory_order_release);
    SDL_PauseAudioDevice(m_unDevice, 0);
    return true;
}

void MSAudioPlay::Close() {
    m_bOpened.store(false, std::memory_order_release);
    if (m_unDevice != 0) {
        // Joins SDL's audio thread: no callback runs after this.
        SDL_CloseAudioDevice(m_unDevice);
        m_unDevice = 0;
    }
    m_pRing.reset();
    if (m_bAudioInit) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_bAudioInit = false;
    }
}

void MSAudioPlay::Pause(bool paused) {
    if (m_unDevice != 0) SDL_PauseAudioDevice(m_unDevice, paused ? 1 : 0);
}

uint32_t MSAudioPlay::NowMs() const { return m_pClock ? m_pClock->NowMs() : Kv_GetTickCount(); }

int MSAudioPlay::Play(std::span<const uint8_t> pcm) {
    if (!m_bOpened.load(std::memory_order_acquire) || pcm.empty()) return 0;
    size_t accepted = 0;
    while (accepted < pcm.size()) {
        const size_t n = std::min(pcm.size() - accepted, static_cast<size_t>(KV_WAVE_BUFFER_BYTES));
        if (!PlayBlock(pcm.subspan(accepted, n))) {
            // The rest of the span goes with the refused block.
            const size_t left = pcm.size() - accepted;
            const uint64_t blocks = (left + KV_WAVE_BUFFER_BYTES - 1) / KV_WAVE_BUFFER_BYTES;
            m_stats.blocksDropped.fetch_add(blocks, std::memory_order_relaxed);
            break;
        }
        accepted += n;
    }
    return static_cast<int>(accepted);
}

bool MSAudioPlay::PlayBlock(std::span<const uint8_t> block) {
    Ring& ring = *m_pRing;
    const int write = m_nWriteIndex.load(std::memory_order_relaxed);
    const int next = (write + 1) % KV_WAVE_BUFFERS;
    // Acquire: the callback has finished with the buffer it gave back.
    if (next == m_nDoneIndex.load(std::memory_order_acquire)) return false;

    // The queue as the block arrives: the ring's fill, and the part of the
    // device's last pull it has not played yet, from the time since the pull.
    const uint64_t written = m_ullBytesWritten.load(std::memory_order_relaxed);
    const uint64_t read = m_ullBytesRead.load(std::memory_order_acquire);
    const int deviceFrames = m_nDeviceFrames.load(std::memory_order_relaxed);
    const uint32_t sincePullMs = NowMs() - m_unPullMs.load(std::memory_order_relaxed);
    KvAudioLevel level;
    level.ringFrames = static_cast<int64_t>((written > read ? written - read : 0) / kFrameBytes);
    level.deviceFrames =
        std::max<int64_t>(0, deviceFrames - static_cast<int64_t>(sincePullMs) * KV_WAVE_RATE / 1000);

    // Corrections move whole frames of what the device plays: the first
    // bytes of a block may complete a frame begun by the one before, and its
    // last bytes may begin the next.
    const size_t phase = static_cast<size_t>(written % kFrameBytes);
    const size_t head = std::min(block.size(), (kFrameBytes - phase) % kFrameBytes);
    const size_t body = (block.size() - head) / kFrameBytes * kFrameBytes;
    const size_t tail = block.size() - head - body;
    const int64_t blockFrames = static_cast<int64_t>((block.size() + kFrameBytes - 1) / kFrameBytes);

    const KvAudioDriftDecision decision = m_drift.Decide(level, blockFrames);
    if (decision.drop) return false;

    uint8_t* out = ring.data[write];
    const size_t room = sizeof(ring.data[write]);
    std::memcpy(out, block.data(), head);
    int correction = m_bCorrect.load(std::memory_order_relaxed) ? decision.correction : 0;
    size_t bodyOut = KvAudioDrift::Apply(block.subspan(head, body), KV_WAVE_FRAME_BYTES, correction,
                                         std::span<uint8_t>(out + head, room - head - tail));
    if (bodyOut == 0 && body != 0) {
        // Too few whole frames for the correction: the block goes as it is.
        correction = 0;
        std::memcpy(out + head, block.data() + head, body);
        bodyOut = body;
    }
    std::memcpy(out + head + bodyOut, block.data() + head + body, tail);
    const size_t length = head + bodyOut + tail;
    ring.length[write] = static_cast<int>(length);
    m_ullBytesWritten.store(written + length, std::memory_order_release);
    // Release: the buffer and its length are in place before the callback
    // can see it.
    m_nWriteIndex.store(next, std::memory_order_release);

    m_stats.blocksPlayed.fetch_add(1, std::memory_order_relaxed);
    if (correction > 0) m_stats.framesInserted.fetch_add(static_cast<uint64_t>(correction), std::memory_order_relaxed);
    if (correction < 0) m_stats.framesDropped.fetch_add(static_cast<uint64_t>(-correction), std::memory_order_relaxed);
    return true;
}

int MSAudioPlay::QueuedMs() const {
    if (!m_bOpened.load(std::memory_order_acquire)) return 0;
    // Read before written: everything read has been written, so the
    // difference never goes below zero.
    const uint64_t read = m_ullBytesRead.load(std::memory_order_acquire);
    const uint64_t written = m_ullBytesWritten.load(std::memory_order_acquire);
    const int64_t ringFrames = static_cast<int64_t>((written > read ? written - read : 0) / kFrameBytes);
    return FramesToMs(ringFrames + m_nDeviceFrames.load(std::memory_order_relaxed));
}

int MSAudioPlay::OutputLatencyMs() const {
    const KvAudioDriftConfig config = DriftConfig(KV_WAVE_DEVICE_FRAMES);
    return FramesToMs(static_cast<int64_t>(config.targetMs) * KV_WAVE_RATE / 1000 +
                      m_nDeviceFrames.load(std::memory_order_relaxed));
}

int MSAudioPlay::BoundMs() { return KvAudioDriftConfig{}.boundMs; }

int MSAudioPlay::TargetMs() { return KvAudioDriftConfig{}.targetMs; }

void MSAudioPlay::AudioCallback(void* user, uint8_t* stream, int len) {
    static_cast<MSAudioPlay*>(user)->Fill(stream, len);
}

void MSAudioPlay::Fill(uint8_t* stream, int len) {
    Ring& ring = *m_pRing;
    m_unPullMs.store(NowMs(), std::memory_order_relaxed);
    int done = m_nDoneIndex.load(std::memory_order_relaxed);
    uint64_t taken = 0;
    while (len > 0) {
        if (done == m_nWriteIndex.load(std::memory_order_acquire)) {
            std::memset(stream, 0, static_cast<size_t>(len));  // silence for signed 16-bit
            m_stats.emptyCallbacks.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        const int left = ring.length[done] - m_nReadOffset;
        const int n = std::min(left, len);
        std::memcpy(stream, ring.data[done] + m_nReadOffset, static_cast<size_t>(n));
        stream += n;
        len -= n;
        taken += static_cast<uint64_t>(n);
        m_nReadOffset += n;
        if (m_nReadOffset >= ring.length[done]) {
            m_nReadOffset = 0;
            done = (done + 1) % KV_WAVE_BUFFERS;
            // Release: Play may reuse the buffer once it sees this.
            m_nDoneIndex.store(done, std::memory_order_release);
        }
    }
    // Release: QueuedMs reads this before the bytes written, so it never
    // sees more taken than queued.
    m_ullBytesRead.store(m_ullBytesRead.load(std::memory_order_relaxed) + taken, std::memory_order_release);
}

int PlayRemoteAudio(MSAudioPlay* player, const uint8_t* pcm, int len) {
    if (!player || !pcm || len < 0 || len > KV_WAVE_BUFFER_BYTES) {
        KVLOG_INFO("Invalid Audio PCM data len:%d when call PlayRemoteAudio!!", len);
        return 0;
    }
    return player->Play(std::span<const uint8_t>(pcm, static_cast<size_t>(len)));
}

#include "MSAudioPlay.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "KvLog.h"

MSAudioPlay::MSAudioPlay() = default;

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

    SDL_AudioSpec want{};
    want.freq = KV_WAVE_RATE;
    want.format = AUDIO_S16LSB;
    want.channels = KV_WAVE_CHANNELS;
    want.samples = 1024;  // one AAC frame per callback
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

int MSAudioPlay::Play(std::span<const uint8_t> pcm) {
    if (!m_bOpened.load(std::memory_order_acquire) || pcm.empty()) return 0;
    Ring& ring = *m_pRing;
    size_t accepted = 0;
    int write = m_nWriteIndex.load(std::memory_order_relaxed);
    while (accepted < pcm.size()) {
        const int next = (write + 1) % KV_WAVE_BUFFERS;
        // Acquire: the callback has finished with the buffer it gave back.
        if (next == m_nDoneIndex.load(std::memory_order_acquire)) break;
        const size_t n = std::min(pcm.size() - accepted, static_cast<size_t>(KV_WAVE_BUFFER_BYTES));
        std::memcpy(ring.data[write], pcm.data() + accepted, n);
        ring.length[write] = static_cast<int>(n);
        // Release: the buffer and its length are in place before the
        // callback can see it.
        m_nWriteIndex.store(next, std::memory_order_release);
        write = next;
        accepted += n;
    }
    return static_cast<int>(accepted);
}

void MSAudioPlay::AudioCallback(void* user, uint8_t* stream, int len) {
    static_cast<MSAudioPlay*>(user)->Fill(stream, len);
}

void MSAudioPlay::Fill(uint8_t* stream, int len) {
    Ring& ring = *m_pRing;
    int done = m_nDoneIndex.load(std::memory_order_relaxed);
    while (len > 0) {
        if (done == m_nWriteIndex.load(std::memory_order_acquire)) {
            std::memset(stream, 0, static_cast<size_t>(len));  // silence for signed 16-bit
            return;
        }
        const int left = ring.length[done] - m_nReadOffset;
        const int n = std::min(left, len);
        std::memcpy(stream, ring.data[done] + m_nReadOffset, static_cast<size_t>(n));
        stream += n;
        len -= n;
        m_nReadOffset += n;
        if (m_nReadOffset >= ring.length[done]) {
            m_nReadOffset = 0;
            done = (done + 1) % KV_WAVE_BUFFERS;
            // Release: Play may reuse the buffer once it sees this.
            m_nDoneIndex.store(done, std::memory_order_release);
        }
    }
}

int PlayRemoteAudio(MSAudioPlay* player, const uint8_t* pcm, int len) {
    if (!player || !pcm || len < 0 || len > KV_WAVE_BUFFER_BYTES) {
        KVLOG_INFO("Invalid Audio PCM data len:%d when call PlayRemoteAudio!!", len);
        return 0;
    }
    return player->Play(std::span<const uint8_t>(pcm, static_cast<size_t>(len)));
}

/*
 * Implements the media process that the header declares. Create makes each channel's picture and
 * PCM buffers and opens its H.264 and AAC decoders, and only then brings the terminal online. Any
 * failure on the way is undone by ReleaseAll, and the process stays closed. On the video thread a
 * unit goes to the recorder, then the freeze gate, then a rewind check that drains the decoder,
 * then decoding and PictureOut. On the audio thread a frame goes to the recorder, then gap
 * concealment, then decoding, and the accumulator hands PCM on in blocks. m_bDrainingVideo and
 * m_nDrainChannel carry a drain's channel into the static drain callback.
 */
#include "MediaProcess.h"

#include <cerrno>
#include <exception>

#include "KvLog.h"

namespace {

// Names of the video quality index (the encoder speed presets); only shown.
const char* QualityName(int index) {
    static const char* const kNames[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
    // The index is checked against the table's size, so the default 3 shows "faster" and anything
    // outside 0..5 shows "unknown".
    return index >= 0 && index < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])) ? kNames[index] : "unknown";
}

}  // namespace

// The per-channel atomics have no initialiser in the class, so they get defined values here. The
// terminal is made last, with this object as its callback target.
CMediaProcess::CMediaProcess(int freezeOnLoss, kv::Clock* clock) : m_nFreezeOnLoss(freezeOnLoss) {
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        m_anDecodeEnabled[c].store(1);
        m_anDownRecord[c].store(0);
    }
    m_pTerminal = std::make_unique<CKvTerminal>(this, clock);
}

CMediaProcess::~CMediaProcess() {
    // Close takes the link offline first, which ends the output threads before any member they use
    // is destroyed.
    Close();
    // The terminal goes before the members it calls back into.
    m_pTerminal.reset();
}

bool CMediaProcess::Create(const char* localIp, uint16_t localPort, uint32_t jitterMs, int nackOn) {
    // The create lock is also the first lock that Close takes, so Create and Close never overlap.
    CKvMutex guard(&m_createLock);
    m_failure.Clear();
    // Checked before anything is touched, so that a refused Create leaves an
    // open process (its decoding state and its recording) exactly as it was.
    if (!IsClosed()) {
        KVLOG_INFO("MediaProcess create failed, should close:%d first!", IsClosed() ? 1 : 0);
        m_failure.Set(0, "the media process is already open");
        return false;
    }
    // A new open period starts with decoding allowed and recording off. Clearing the seen flag
    // means the first unit is not compared against a stale time stamp.
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        m_anDecodeEnabled[c].store(1);
        m_anDownRecord[c].store(0);
        m_abVideoSeen[c] = false;
        m_aunLastVideoTs[c] = 0;
    }
    // Exceptions are turned into a failure record. m_bClosed is cleared only at the very end of a
    // successful CreateLocked, so every failure path leaves IsClosed true.
    try {
        if (CreateLocked(localIp, localPort, jitterMs, nackOn)) return true;
    } catch (const std::exception& e) {
        KVLOG_ERROR("MediaProcess create failed with exception:%s!", e.what());
        m_failure.Set(0, "%s", e.what());
    } catch (...) {
        KVLOG_ERROR("MediaProcess create failed with unknown exception!");
        m_failure.Set(0, "unknown exception");
    }
    // Undoes a partial Create. Decoders and codecs that were never made are skipped, and resetting
    // empty buffers does nothing.
    ReleaseAll();
    return false;
}

bool CMediaProcess::CreateLocked(const char* localIp, uint16_t localPort, uint32_t jitterMs, int nackOn) {
    KVLOG_INFO("MediaProcess create with VideoQuality:%s JittBuff:%d Fec:%s RedunRatio:%d Group:%d Nack:%d",
               QualityName(m_nVideoQuality), static_cast<int>(jitterMs), "fix", KV_MEDIA_FEC_RATIO,
               KV_MEDIA_FEC_GROUP, nackOn);

    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        // The buffer is zero-filled: 7,372,800 bytes per channel, about 44 MB for all six
        // channels.
        m_pVideoDecOut[c].reset(static_cast<uint8_t*>(std::calloc(KV_MEDIA_VIDEO_OUT_BYTES, 1)));
        if (!m_pVideoDecOut[c]) {
            KVLOG_ERROR("m_pVideoDecOut:%d calloc failed", c);
            m_failure.Set(ENOMEM, "out of memory for the picture buffers");
            return false;
        }
        m_pAudioDecOut[c].reset(static_cast<uint8_t*>(std::calloc(KV_MEDIA_PCM_CAPACITY, 1)));
        if (!m_pAudioDecOut[c]) {
            KVLOG_ERROR("m_pAudioDecOut:%d calloc failed", c);
            m_failure.Set(ENOMEM, "out of memory for the PCM buffers");
            return false;
        }
        // Push drops any PCM that would take the fill to 8192 or beyond, so at most 8191 bytes are
        // ever kept.
        m_aPcm[c].Attach(m_pAudioDecOut[c].get(), KV_MEDIA_PCM_CAPACITY);
    }

    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        m_apDecoder[c] = std::make_unique<CX264_Decoder>();
        if (!m_apDecoder[c]->Open()) {
            KVLOG_ERROR("X264 Dec:%d open failed!", c);
            m_failure.Set(0, "cannot open the H.264 decoder");
            return false;
        }
        // The opened flags are what the output-thread callbacks test before they touch a decoder.
        m_aucDecoderOpened[c] = 1;
    }

    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        m_apAac[c] = std::make_unique<CKvAudioFdkAac>();
        if (!m_apAac[c]->Open()) {
            KVLOG_ERROR("CKvAudioFdkAac:%d open fail...\n", c);
            m_failure.Set(0, "cannot open the AAC decoder");
            return false;
        }
        m_aucAacOpened[c] = 1;
    }

    const char* ipText = localIp ? localIp : "";
    m_pTerminal->IFace_SetTransParams(jitterMs, nackOn);
    m_pTerminal->SetVideoFrameRateForSmoother(KV_MEDIA_SMOOTHER_FPS);
    // A nonzero result is a failure. The terminal's own failure is copied before this class's
    // message is added.
    if (m_pTerminal->IFace_OnlineUser(localIp, localPort) != 0) {
        KVLOG_ERROR("IFace_OnlineUser failed with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", 2, ipText,
                    localPort, "", 0);
        m_failure.From(m_pTerminal->LastFailure());
        m_failure.Set(0, "cannot open the receive link");
        return false;
    }
    KVLOG_INFO("IFace_OnlineUser success with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", 2, ipText,
               localPort, "", 0);
    // This release store pairs with the acquire load in IsClosed.
    m_bClosed.store(false, std::memory_order_release);
    return true;
}

void CMediaProcess::Close() {
    // The locks are always taken in this order. The closed check comes after them, so a second
    // Close, or one after a failed Create, returns without doing anything.
    CKvMutex first(&m_createLock);
    CKvMutex second(&m_closeLock2);
    CKvMutex third(&m_closeLock3);
    if (IsClosed()) return;
    m_bClosed.store(true, std::memory_order_release);
    // Going offline ends the output threads and waits for them: from here on
    // no callback touches the decoders or the buffers.
    m_pTerminal->IFace_OfflineUser();
    // The streams end here: pictures still inside the decoders come out.
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) DrainVideo(c);
    // Freeing comes after the drain, because the drain still writes into m_pVideoDecOut through
    // the decoders.
    ReleaseAll();
}

void CMediaProcess::ReleaseAll() {
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        // The accumulator is detached before its buffer is freed, so it never holds a freed
        // pointer.
        m_aPcm[c].Detach();
        m_pAudioDecOut[c].reset();
        m_pVideoDecOut[c].reset();
    }
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        if (m_apDecoder[c]) m_apDecoder[c]->Close();
        m_apDecoder[c].reset();
        m_aucDecoderOpened[c] = 0;
    }
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        if (m_apAac[c]) m_apAac[c]->Close();
        m_apAac[c].reset();
        m_aucAacOpened[c] = 0;
    }
    for (int c = 0; c < KV_MEDIA_CHANNELS; ++c) {
        // Recording of every channel stops here, including the recording that StartDownRecord
        // started on channel 0.
        m_anDownRecord[c].store(0);
        m_aDownMux[c].Close();
    }
}

void CMediaProcess::GetTransStats(float* videoPeerLoss, float* videoOwnLoss, float* audioPeerLoss,
                                  float* audioOwnLoss) {
    m_pTerminal->IFace_GetLossStatistics(videoPeerLoss, videoOwnLoss, audioPeerLoss, audioOwnLoss);
}

bool CMediaProcess::StartDownRecord(const char* path) {
    // Only channel 0 is recorded. Its flag is set only after the muxer opened, so the output
    // threads never write to a muxer that failed to open. A null path fails.
    if (path && m_aDownMux[0].Open(path)) {
        m_anDownRecord[0].store(1);
        KVLOG_INFO("Create down TS MUX:%s success!\n", path);
        return true;
    }
    KVLOG_INFO("Create down TS MUX:%s failed\n", path ? path : "");
    return false;
}

void CMediaProcess::StopDownRecord() {
    // The flag drops before the muxer closes, so the video and audio threads stop handing it
    // packets.
    m_anDownRecord[0].store(0);
    m_aDownMux[0].Close();
}

void CMediaProcess::OnRemoteVideo(int channel, const uint8_t* frame, int length, uint32_t ptsMs, int /*width*/,
                                  int /*height*/, int damaged, int key) {
    if (!ValidChannel(channel)) {
        KVLOG_ERROR("invalid video:%d packet recv!\n", channel);
        m_stats.invalidChannel.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!frame || length <= 0) return;
    m_stats.videoFrames.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> unit(frame, static_cast<size_t>(length));

    // Recording comes before the freeze gate and the decoder check, so the file also gets damaged
    // units. Milliseconds times 90 give the 90 kHz clock: 40 ms becomes 3600.
    if (m_anDownRecord[channel].load(std::memory_order_relaxed))
        m_aDownMux[channel].PutVideoEsPacket(unit, uint64_t{ptsMs} * 90);

    if (!m_aucDecoderOpened[channel]) return;

    // A damaged unit sets the gate to 0, and an intact key unit sets it to 1. An intact non-key
    // unit leaves the gate as it is. So damaged P, intact P, intact key gives frozen, frozen,
    // decoded.
    if (m_nFreezeOnLoss) {
        // A damaged frame stops decoding; only an intact key frame restarts
        // it, so the last good picture stays up instead of a smeared one.
        if (damaged != 0)
            m_anDecodeEnabled[channel].store(0, std::memory_order_relaxed);
        else if (key != 0)
            m_anDecodeEnabled[channel].store(1, std::memory_order_relaxed);
        if (!m_anDecodeEnabled[channel].load(std::memory_order_relaxed)) {
            m_stats.videoFrozen.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }

    // Time stamps that go back start a new stream: the old one's held
    // pictures come out before the new one is decoded.
    if (m_abVideoSeen[channel] && static_cast<int32_t>(ptsMs - m_aunLastVideoTs[channel]) < 0) DrainVideo(channel);
    m_abVideoSeen[channel] = true;
    m_aunLastVideoTs[channel] = ptsMs;

    uint8_t* picture = m_pVideoDecOut[channel].get();
    int width = 0;
    int height = 0;
    // A positive result is a picture left in the channel buffer. 0 means this unit produced no
    // picture, and a negative result counts as a failure.
    const int bytes = m_apDecoder[channel]->Decode(unit, std::span<uint8_t>(picture, KV_MEDIA_VIDEO_OUT_BYTES),
                                                   &width, &height);
    if (bytes > 0) {
        PictureOut(channel, width, height, ptsMs);
    } else if (bytes < 0) {
        m_stats.videoDecodeFailed.fetch_add(1, std::memory_order_relaxed);
    }
}

void CMediaProcess::OnRemoteAudio(int channel, const uint8_t* frame, int length, uint32_t captureMs,
                                  int /*reserved1*/, int /*reserved2*/, int /*reserved3*/) {
    if (!ValidChannel(channel)) {
        KVLOG_ERROR("invalid audio:%d packet recv!\n", channel);
        m_stats.invalidChannel.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!frame || length <= 0) return;
    m_stats.audioFrames.fetch_add(1, std::memory_order_relaxed);
    const std::span<const uint8_t> adts(frame, static_cast<size_t>(length));

    if (m_anDownRecord[channel].load(std::memory_order_relaxed))
        m_aDownMux[channel].PutAudioEsPacket(adts, uint64_t{captureMs} * 90);

    // Concealment runs before the last time stamp is replaced, because it measures the gap from
    // the previous frame. The time stamp is stored even when the codec is not open.
    if (m_aucAacOpened[channel]) ConcealLostAudio(channel, captureMs);
    m_aunLastAudioTs[channel].store(captureMs, std::memory_order_relaxed);
    if (!m_aucAacOpened[channel]) return;

    std::span<const uint8_t> pcm;
    if (m_apAac[channel]->Decode(adts, &pcm))
        OnPcmDecoded(channel, pcm);
    else
        m_stats.audioDecodeFailed.fetch_add(1, std::memory_order_relaxed);
}

void CMediaProcess::DrainVideo(int channel) {
    // Nothing decoded since Create or the last drain means the decoder holds nothing, so there is
    // nothing to drain.
    if (!ValidChannel(channel) || !m_aucDecoderOpened[channel] || !m_apDecoder[channel] || !m_pVideoDecOut[channel] ||
        !m_abVideoSeen[channel])
        return;
    m_abVideoSeen[channel] = false;
    // The callback receives only `self`, so the channel travels in m_nDrainChannel. The flag lets
    // hooks tell drained pictures from decoded ones.
    m_bDrainingVideo = true;
    m_nDrainChannel = channel;
    m_apDecoder[channel]->Drain(std::span<uint8_t>(m_pVideoDecOut[channel].get(), KV_MEDIA_VIDEO_OUT_BYTES),
                                &CMediaProcess::OnDrainedPicture, this);
    m_bDrainingVideo = false;
}

void CMediaProcess::OnDrainedPicture(void* self, int /*bytes*/, int width, int height) {
    auto* mp = static_cast<CMediaProcess*>(self);
    const int channel = mp->m_nDrainChannel;
    mp->m_stats.videoDrained.fetch_add(1, std::memory_order_relaxed);
    // Drained pictures carry no time stamp of their own, so every one of them takes the channel's
    // last unit time stamp.
    mp->PictureOut(channel, width, height, mp->m_aunLastVideoTs[channel]);
}

// A picture the decoder of `channel` left in its output buffer goes up.
void CMediaProcess::PictureOut(int channel, int width, int height, uint32_t ptsMs) {
    // The size is recorded for drained pictures too, so LastWidth follows whatever was shown last.
    m_anLastWidth[channel] = width;
    m_anLastHeight[channel] = height;
    m_stats.videoDecoded.fetch_add(1, std::memory_order_relaxed);
    OnVideoDecoded(channel, m_pVideoDecOut[channel].get(), width, height, ptsMs, 0);
}

void CMediaProcess::ConcealLostAudio(int channel, uint32_t captureMs) {
    CKvAudioFdkAac& aac = *m_apAac[channel];
    // 0 until the decoder has decoded a frame of this open period: the last
    // time stamp is then one of this period too.
    const uint32_t frameUs = aac.DecodedFrameUs();
    const uint32_t lastMs = m_aunLastAudioTs[channel].load(std::memory_order_relaxed);
    // Example with frameUs 23219, last 1000 and now 1070: (70000 + 11609) / 23219 = 3 frames, so 2
    // were lost. They leave at 1000 + 23 and 1000 + 46.
    const uint32_t lost = KvMedia_LostAudioFrames(lastMs, captureMs, frameUs);
    for (uint32_t k = 1; k <= lost; ++k) {
        std::span<const uint8_t> pcm;
        // If concealment fails, the loop stops and the rest of the gap stays unfilled.
        if (!aac.Conceal(&pcm)) return;
        m_stats.audioConcealed.fetch_add(1, std::memory_order_relaxed);
        PushPcm(channel, pcm, lastMs + static_cast<uint32_t>(uint64_t{k} * frameUs / 1000));
    }
}

void CMediaProcess::OnPcmDecoded(int channel, std::span<const uint8_t> pcm) {
    // Decoded PCM leaves with the capture time that OnRemoteAudio stored just before decoding.
    PushPcm(channel, pcm, m_aunLastAudioTs[channel].load(std::memory_order_relaxed));
}

void CMediaProcess::PushPcm(int channel, std::span<const uint8_t> pcm, uint32_t ts) {
    if (!ValidChannel(channel) || pcm.empty() || !m_aPcm[channel].IsAttached()) return;
    // A 4096-byte piece passes straight through. With 2048 kept, another 2048 emits one block.
    // With 4000 kept, 4100 emits one block and keeps 4004. With 6000 kept, 2200 would reach 8200,
    // which is at least 8192, so it is dropped. Every block emitted by one push carries that
    // push's `ts`.
    const auto result = m_aPcm[channel].Push(pcm, [&](std::span<const uint8_t> block) {
        m_stats.pcmBlocks.fetch_add(1, std::memory_order_relaxed);
        OnAudioDecoded(channel, block.data(), static_cast<int>(block.size()), ts);
    });
    if (result == KvPcmAccumulator::Result::Dropped) {
        KVLOG_INFO("invalid audio:%d frame len: %d from dec!\n", channel, static_cast<int>(pcm.size()));
        m_stats.pcmDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// The default hooks discard their data. The presentation's derived class overrides them.
void CMediaProcess::OnVideoDecoded(int, const uint8_t*, int, int, uint32_t, int) {}
void CMediaProcess::OnAudioDecoded(int, const uint8_t*, int, uint32_t) {}

/*
 * Carries received media units from the receiving side to the owner's sink on two output threads,
 * one for video and one for audio. Queue copies each unit into a free pack of that kind's dual
 * queue, stamps its arrival tick and, for video, whether it came right after a packet recovery,
 * then posts the kind's event. RunOutput peeks at the head pack and lets that kind's KvJitterGate
 * decide whether to sleep, resync, drop or output it; only then is the pack taken off, checked and
 * handed on, video through the piece joiner and audio straight to the sink. Create must succeed
 * before anything is queued, and Close stops and joins both threads before it frees the queues
 * they read.
 */
#include "KvAVProcessOutput.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "KvClock.h"
#include "KvLog.h"

namespace {
// Between looks the thread sleeps this long, so a held unit leaves at most about this much after
// its due time.
constexpr uint32_t kLookMs = 2;     // a held unit's due time is looked at this often
// With nothing queued an output thread sleeps until a unit (or the stop)
// arrives; this bound only limits how long a lost wake-up could cost.
constexpr uint32_t kIdleWaitMs = 500;
// Units whose header carries any other index are refused in Queue and again before output.
constexpr int kStreamIndex = 0;     // the only stream index in use
// Together with the ring of kRttReadings readings, this sets how much recent history the reported
// round trip covers.
constexpr uint32_t kProbeEveryMs = 250;  // retransmission state is read this often
// Units queued this soon after a recovery were held behind the lost packet
// (they leave the reordering stage together with it).
constexpr uint32_t kRecoveryBurstMs = 2;

// Units with a stream index other than 0, counted for the whole program.
std::atomic<uint32_t> g_badVideoIndex{0};
// These counters are shared by every instance; they only throttle logging to the 1st, 101st, 201st
// bad unit and so on.
std::atomic<uint32_t> g_badAudioIndex{0};

// Queue slots are raw blocks of sizeof(KvRecvPack) bytes, as CreateDualQueue is asked for in
// Create.
KvRecvPack* AsPack(unsigned char* p) { return reinterpret_cast<KvRecvPack*>(p); }
}  // namespace

// Hands joined frames from the joiner to the owner's sink.
class CAVStreamOutput::JoinSink : public KvPieceSink {
public:
    // Made afresh on the stack for each video pack in OutputVideoPack; it only borrows the owner.
    explicit JoinSink(CAVStreamOutput& out) : m_out(out) {}
    void OnJoined(std::span<const uint8_t> unit, uint32_t pts, bool intact, bool gap) override {
        m_out.m_stats.videoFrames.fetch_add(1, std::memory_order_relaxed);
        // The unsigned difference below stays correct when the tick wraps between the two
        // readings.
        const uint32_t start = m_out.NowMs();
        m_out.m_sink.OnVideoFrameOut(kStreamIndex, unit, pts, intact, gap);
        // Decoding and handing on happen in the call: their time sizes the
        // adaptive buffer too.
        m_out.m_videoGate.Playout().OnDecodeTime(m_out.NowMs() - start);
    }

private:
    CAVStreamOutput& m_out;
};

// With a null clock, time comes from Kv_GetTickCount and sleeping from kv::CurrentClock().
CAVStreamOutput::CAVStreamOutput(KvFrameOutSink& sink, kv::Clock* clock) : m_sink(sink), m_pClock(clock) {}

CAVStreamOutput::~CAVStreamOutput() { Close(); }

uint32_t CAVStreamOutput::NowMs() const { return m_pClock ? m_pClock->NowMs() : Kv_GetTickCount(); }

// Returns 1 when both threads run and 0 otherwise; on an instance that is already open it returns
// 0 and changes nothing.
int CAVStreamOutput::Create(uint32_t jitterMs) {
    if (m_bOpen) return 0;
    m_videoGate.SetShared(&m_shared);
    m_audioGate.SetShared(&m_shared);
    m_videoGate.Configure(jitterMs, /*audio=*/false);
    m_audioGate.Configure(jitterMs, /*audio=*/true);
    m_unProbeMs = 0;
    for (int& r : m_anRtt) r = 0;
    m_nRttNext = 0;
    // Recovery time starts 1000 ms in the past, far beyond kRecoveryBurstMs, so the first units
    // are not flagged as recovered.
    m_ullRecoverySeen = m_pRecoveryCount ? m_pRecoveryCount(m_pProbeUser) : 0;
    m_unRecoveryMs = NowMs() - 1000;
    m_ullLostSeen = 0;
    m_bLossSeen = false;
    m_unLastLossMs = 0;

    // Each failure path calls Close, which frees whatever was made so far and leaves the instance
    // closed.
    if (!m_joiner.Create(KV_FRAME_BUFFER_SIZE)) {
        KVLOG_ERROR("m_pFrameDecStreamBuf:%d calloc failed", kStreamIndex);
        Close();
        return 0;
    }
    m_pVideoQueue = CreateDualQueue(KV_VIDEO_RECV_PACKS, sizeof(KvRecvPack));
    if (!m_pVideoQueue) {
        KVLOG_ERROR("CreateDualQueue for video recv:%d failed size:%d!", kStreamIndex, KV_VIDEO_RECV_PACKS);
        Close();
        return 0;
    }
    m_pAudioQueue = CreateDualQueue(KV_AUDIO_RECV_PACKS, sizeof(KvRecvPack));
    if (!m_pAudioQueue) {
        KVLOG_ERROR("CreateDualQueue for audio recv:%d failed size:%d!", kStreamIndex, KV_AUDIO_RECV_PACKS);
        Close();
        return 0;
    }
    if (!m_videoReady.Create() || !m_audioReady.Create()) {
        KVLOG_ERROR("output events:%d create failed!", kStreamIndex);
        Close();
        return 0;
    }
    // Set before the threads start, so a failed thread start is undone by the same Close.
    m_bOpen = true;

    char name[64];
    // The flag must be set before the thread starts, or its loop would end at once.
    m_nVideoRunning.store(1);
    std::snprintf(name, sizeof(name), "VideoOutputThr:%d", kStreamIndex);
    m_videoThread.SetName(name);
    if (!m_videoThread.Create(&CAVStreamOutput::VideoThreadBody, &CAVStreamOutput::VideoThreadStop, this)) {
        KVLOG_ERROR("m_VideoOutputThread:%d create failed!.", kStreamIndex);
        Close();
        return 0;
    }
    m_nAudioRunning.store(1);
    std::snprintf(name, sizeof(name), "AudioOutputThr:%d", kStreamIndex);
    m_audioThread.SetName(name);
    if (!m_audioThread.Create(&CAVStreamOutput::AudioThreadBody, &CAVStreamOutput::AudioThreadStop, this)) {
        KVLOG_ERROR("m_AudioOutputThread:%d create failed!.", kStreamIndex);
        Close();
        return 0;
    }
    return 1;
}

// Puts a stop marker at the tail of the queue so the thread ends after reaching it, and wakes the
// thread.
void CAVStreamOutput::PutStopPack(KvDualQueue* queue) {
    if (!queue) return;
    unsigned char* raw = GetFreePack(queue);
    if (!raw) return;  // a full queue: the cleared running flag ends the thread anyway
    KvRecvPack* pack = AsPack(raw);
    // Only the header is cleared; the unit bytes of a stop pack are never read.
    std::memset(pack, 0, offsetof(KvRecvPack, unit));
    pack->kind = KV_PACK_STOP;
    PutFullPack(raw, queue);
    (queue == m_pVideoQueue ? m_videoReady : m_audioReady).Post();
}

// Safe to call again: it runs from the destructor and after every failed step of Create.
void CAVStreamOutput::Close() {
    // Stop first, then join, then free.
    PutStopPack(m_pVideoQueue);
    PutStopPack(m_pAudioQueue);
    m_nVideoRunning.store(0);
    m_nAudioRunning.store(0);
    m_videoReady.Post();
    m_audioReady.Post();
    // Threads are joined before the events and queues go, so no thread can touch freed memory.
    m_videoThread.Close();
    m_audioThread.Close();
    m_videoReady.Close();
    m_audioReady.Close();
    if (m_pVideoQueue) DestroyDualQueue(m_pVideoQueue);
    if (m_pAudioQueue) DestroyDualQueue(m_pAudioQueue);
    m_pVideoQueue = nullptr;
    m_pAudioQueue = nullptr;
    m_joiner.Close();
    m_bOpen = false;
}

// 0 when closed, so a caller cannot tell a closed instance from a full queue.
int CAVStreamOutput::VideoFreePacks() const {
    return m_pVideoQueue ? CurrentSize(m_pVideoQueue->freeQueue) : 0;
}
int CAVStreamOutput::AudioFreePacks() const {
    return m_pAudioQueue ? CurrentSize(m_pAudioQueue->freeQueue) : 0;
}

int CAVStreamOutput::QueueVideo(int length, const uint8_t* unit) { return Queue(true, length, unit); }
int CAVStreamOutput::QueueAudio(int length, const uint8_t* unit) { return Queue(false, length, unit); }

// Checks run cheapest first; each refusal adds one to the kind's dropped count and returns 0,
// success returns 1.
int CAVStreamOutput::Queue(bool video, int length, const uint8_t* unit) {
    auto& dropped = video ? m_stats.videoDropped : m_stats.audioDropped;
    KvDualQueue* queue = video ? m_pVideoQueue : m_pAudioQueue;
    if (!queue || !unit || length < static_cast<int>(KV_MEDIA_UNIT_HEADER_LEN)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const KvMediaUnitView view{unit};
    if (view.StreamIndex() != kStreamIndex) {
        std::atomic<uint32_t>& counter = video ? g_badVideoIndex : g_badAudioIndex;
        if (counter.fetch_add(1, std::memory_order_relaxed) % 100 == 0) {
            if (video)
                KVLOG_ERROR("invalid video packet recv with index:%d!", view.StreamIndex());
            else
                KVLOG_ERROR("invalid audio packet recv with index:%d!", view.StreamIndex());
        }
        dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // Above this the unit would not fit the pack's unit buffer that memcpy fills below.
    if (length > static_cast<int>(KV_MEDIA_UNIT_MAX)) {
        if (video)
            KVLOG_ERROR("Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!", length, view.StreamIndex());
        else
            KVLOG_ERROR("Invalid len:%d with index:%d when call OnReciveAudioData!!", length, view.StreamIndex());
        dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    unsigned char* raw = GetFreePack(queue);
    if (!raw) {
        if (video)
            KVLOG_WARN("Empty pack is exhaust when call OnReciveVideoData for queue:%d!", kStreamIndex);
        else
            KVLOG_WARN("Empty pack is exhaust when call OnReciveAudioData for queue:%d!", kStreamIndex);
        dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    KvRecvPack* pack = AsPack(raw);
    const uint32_t now = NowMs();
    pack->kind = video ? KV_PACK_VIDEO : KV_PACK_AUDIO;
    pack->unitLen = static_cast<uint32_t>(length);
    pack->reserved = 0;
    // The tick is stored split: 12345 ms becomes 12 s and 345000 µs.
    pack->arrivalSec = now / 1000;
    pack->arrivalUsec = (now % 1000) * 1000;
    pack->flags = 0;
    // The link's recovery count is polled for each video unit; a change marks now, and units
    // queued within 2 ms of it count as recovered, e.g. a change seen at 1000 flags units at 1000
    // to 1002 but not at 1003.
    if (video && m_pRecoveryCount) {
        const uint64_t recovered = m_pRecoveryCount(m_pProbeUser);
        if (recovered != m_ullRecoverySeen) {
            m_ullRecoverySeen = recovered;
            m_unRecoveryMs = now;
        }
        if (now - m_unRecoveryMs <= kRecoveryBurstMs) pack->flags |= KV_PACK_FLAG_RECOVERED;
    }
    std::memcpy(pack->unit, unit, static_cast<size_t>(length));
    PutFullPack(raw, queue);
    (video ? m_videoReady : m_audioReady).Post();
    (video ? m_stats.videoQueued : m_stats.audioQueued).fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Thread entry points: the pointer given to the thread is the owning CAVStreamOutput.
int CAVStreamOutput::VideoThreadBody(void* self) { return static_cast<CAVStreamOutput*>(self)->RunOutput(true); }
int CAVStreamOutput::AudioThreadBody(void* self) { return static_cast<CAVStreamOutput*>(self)->RunOutput(false); }
// Clearing the flag alone would leave the thread waiting for up to kIdleWaitMs; the post wakes it
// at once.
void CAVStreamOutput::VideoThreadStop(void* self) {
    auto* out = static_cast<CAVStreamOutput*>(self);
    out->m_nVideoRunning.store(0);
    out->m_videoReady.Post();
}
void CAVStreamOutput::AudioThreadStop(void* self) {
    auto* out = static_cast<CAVStreamOutput*>(self);
    out->m_nAudioRunning.store(0);
    out->m_audioReady.Post();
}

// The head is only peeked while the gate decides, so a unit that is held stays queued and is
// looked at again after each sleep.
int CAVStreamOutput::RunOutput(bool video) {
    std::atomic<int>& running = video ? m_nVideoRunning : m_nAudioRunning;
    KvDualQueue* queue = video ? m_pVideoQueue : m_pAudioQueue;
    KvJitterGate& gate = video ? m_videoGate : m_audioGate;
    CKvEvent& ready = video ? m_videoReady : m_audioReady;
    kv::Clock& clock = m_pClock ? *m_pClock : kv::CurrentClock();
    // Each run starts with fresh gate state, so a restart does not reuse the previous stream's
    // timing.
    gate.Start();
    while (running.load() && queue) {
        unsigned char* head = DualQueueFullFront(queue);
        if (!head) {
            // A unit queued after the look above has posted the event, so
            // this wait returns at once for it.
            ready.WaitTime(kIdleWaitMs);
            continue;
        }
        const KvRecvPack* peek = AsPack(head);
        const bool stop = peek->kind == KV_PACK_STOP;
        const KvMediaUnitView view{peek->unit};
        const uint32_t pts = stop ? 0 : view.Pts();
        // A video frame is whole with its last piece; each sound unit is one.
        const bool frameEnd = stop || !video || view.FragmentCount() == 0 ||
                              view.FragmentIndex() + 1 >= view.FragmentCount();
        const uint32_t now = NowMs();
        // Link state matters only to the adaptive video buffer, which keeps room for
        // retransmission.
        if (video && gate.Auto()) ProbeLink(now);
        const bool recovered = !stop && (peek->flags & KV_PACK_FLAG_RECOVERED) != 0;
        const KvGateAction action = gate.Step(now, peek->ArrivalMs(), stop, pts, frameEnd, recovered);
        // Only the audio gate returns Drop, for sound too late to play; the pack goes straight
        // back to the free queue.
        if (action == KvGateAction::Drop) {
            if (unsigned char* late = GetFullPack(queue)) PutFreePack(late, queue);
            m_stats.audioLate.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (action == KvGateAction::Sleep) {
            clock.SleepMs(kLookMs);
            continue;
        }
        // After a resync the same head is judged again against the new mapping.
        if (action == KvGateAction::Again) continue;
        if (action == KvGateAction::Stop) break;

        // With one consumer per queue, this takes off the very pack that was peeked.
        unsigned char* raw = GetFullPack(queue);
        if (!raw) continue;
        // A stop requested while the gate decided ends the thread without handing this pack on.
        if (!running.load()) {
            PutFreePack(raw, queue);
            break;
        }
        const KvRecvPack* pack = AsPack(raw);
        if (pack->kind == KV_PACK_STOP) {
            PutFreePack(raw, queue);
            break;
        }
        if (video) {
            m_stats.videoTargetMs.store(gate.TargetMs(), std::memory_order_relaxed);
            m_stats.videoJitterMs.store(gate.Auto() ? gate.Playout().JitterMs() : 0, std::memory_order_relaxed);
            m_stats.videoBehindMs.store(gate.LastBehindMs(), std::memory_order_relaxed);
            if (frameEnd) {
                // The signed 32-bit cast keeps the hold right across tick wrap; a negative hold
                // counts as 0.
                const int64_t held = static_cast<int32_t>(now - pack->ArrivalMs());
                m_stats.videoBufferedMsSum.fetch_add(held > 0 ? static_cast<uint64_t>(held) : 0,
                                                     std::memory_order_relaxed);
            }
        } else {
            m_stats.audioTargetMs.store(gate.TargetMs(), std::memory_order_relaxed);
            if (gate.Auto()) {
                // Sound leaves behind its due time only when it came late:
                // that is how far it trails its pictures.
                const int32_t last = m_stats.avOffsetMs.load(std::memory_order_relaxed);
                const int32_t behind = static_cast<int32_t>(gate.LastBehindMs());
                // A moving average with weight 1/8: from 0 with 40 ms behind it becomes 5; a
                // difference under 8 ms leaves it unchanged because integer division truncates.
                m_stats.avOffsetMs.store(last + (behind - last) / 8, std::memory_order_relaxed);
            }
        }
        if (video) {
            // Any other kind on the video queue counts as bad; on the audio queue it is dropped
            // without a count.
            if (pack->kind == KV_PACK_VIDEO)
                OutputVideoPack(*pack);
            else {
                m_stats.videoBad.fetch_add(1, std::memory_order_relaxed);
                KVLOG_ERROR("Local VideoStreamPack type:%d invalid!", pack->kind);
            }
        } else if (pack->kind == KV_PACK_AUDIO) {
            OutputAudioPack(*pack);
        }
        // Every path that took a pack off the queue returns it to the free queue.
        PutFreePack(raw, queue);
    }
    return 0;
}

// The 64-bit sum keeps a huge media length in the header from wrapping into a match with the
// queued length.
void CAVStreamOutput::OutputVideoPack(const KvRecvPack& pack) {
    const KvMediaUnitView view{pack.unit};
    const uint32_t mediaLen = view.MediaLength();
    if (uint64_t{mediaLen} + KV_MEDIA_UNIT_HEADER_LEN != pack.unitLen) {
        KVLOG_ERROR("invalid video:%d avpacket with dec len: %d, real len:%d!", kStreamIndex,
                    static_cast<int>(mediaLen), static_cast<int>(pack.unitLen - KV_MEDIA_UNIT_HEADER_LEN));
        m_stats.videoBad.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (view.StreamIndex() != kStreamIndex) {
        KVLOG_ERROR("video avpacket with invalid index: %d, not support!!", view.StreamIndex());
        m_stats.videoBad.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (view.FragmentMarker() == 0) return;  // not a fragment of a frame
    // The joiner calls the sink for each frame that completes or is cut short by this piece.
    JoinSink sink(*this);
    KvPiece piece{view.FrameNumber(), view.FragmentCount(), view.FragmentIndex(),
                  std::span<const uint8_t>(view.Media(), mediaLen), view.Pts()};
    m_joiner.Put(piece, sink);
}

// Audio needs no joining: each unit goes to the sink with its capture time.
void CAVStreamOutput::OutputAudioPack(const KvRecvPack& pack) {
    const KvMediaUnitView view{pack.unit};
    const uint32_t mediaLen = view.MediaLength();
    if (uint64_t{mediaLen} + KV_MEDIA_UNIT_HEADER_LEN != pack.unitLen) {
        KVLOG_ERROR("invalid audio:%d avpacket with desc len: %d, real len:%d!", kStreamIndex,
                    static_cast<int>(mediaLen), static_cast<int>(pack.unitLen - KV_MEDIA_UNIT_HEADER_LEN));
        m_stats.audioBad.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (view.StreamIndex() != kStreamIndex) {
        KVLOG_ERROR("audio avpacket with invalid index: %d, not support!!", view.StreamIndex());
        m_stats.audioBad.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_stats.audioFrames.fetch_add(1, std::memory_order_relaxed);
    m_sink.OnAudioFrameOut(kStreamIndex, std::span<const uint8_t>(view.Media(), mediaLen), view.CaptureMs());
}

void CAVStreamOutput::ProbeLink(uint32_t nowMs) {
    // The signed compare keeps the 250 ms spacing across tick wrap.
    if (!m_pProbe || static_cast<int32_t>(nowMs - m_unProbeMs) < static_cast<int32_t>(kProbeEveryMs)) return;
    m_unProbeMs = nowMs;
    KvLinkState state;
    m_pProbe(m_pProbeUser, &state);
    // A rise in the lost count marks a loss; the flag then stays set, and the playout judges
    // recency from m_unLastLossMs.
    if (state.lostPackets > m_ullLostSeen) {
        m_bLossSeen = true;
        m_unLastLossMs = nowMs;
    }
    m_ullLostSeen = state.lostPackets;
    // Readings of 0 or less are not stored, so a missing measurement does not overwrite a good
    // one.
    if (state.rttMs > 0) {
        m_anRtt[m_nRttNext] = state.rttMs;
        m_nRttNext = (m_nRttNext + 1) % kRttReadings;
    }
    // The smallest stored reading is used and empty slots are skipped: 80, 60 and 0 give 60; with
    // no readings it is 0.
    int rtt = 0;
    for (int r : m_anRtt)
        if (r > 0 && (rtt == 0 || r < rtt)) rtt = r;
    m_stats.rttMs.store(static_cast<uint32_t>(rtt), std::memory_order_relaxed);
    m_videoGate.Playout().SetRetransmission(state.nackOn, rtt, m_bLossSeen, m_unLastLossMs);
}

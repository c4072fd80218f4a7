/*
 * Plays one URL with FFmpeg for demuxing and decoding and SDL for sound, spread over several
 * threads. The read thread opens the input, fills one packet queue per open stream, and carries
 * out seeks and stream switches that other threads only request. Decoder threads turn packets into
 * frames in the frame queues, and SDL's audio callback converts and plays samples and sets the
 * audio clock. The UI thread calls Refresh to show the picture that is due and to drop spent
 * subtitles, and a tick thread calls onTick at the interval Refresh leaves. Queue serials mark
 * what was queued before a flush so readers skip it; the clocks are shared under m_clockLock.
 */
#include "PlaybackSession.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

#include "KvLog.h"
#include "PlayerRules.h"

namespace kvplayer {

namespace {
// BufferFull stops reading once the three packet queues together hold more than 15 × 1024 × 1024 =
// 15,728,640 bytes, unless the buffer is infinite.
constexpr int64_t kMaxQueueBytes = 15 * 1024 * 1024;
// A stream's queue counts as holding enough only above 25 packets, and above one second of
// duration when a duration is known.
constexpr int kMinFrames = 25;
// More chapters than this are taken for a damaged list.
constexpr unsigned kMaxChapters = 4096;
// ComputeDelay's threshold is the frame delay clamped to [0.04, 0.1]: a 25 fps delay of 0.04 s
// keeps 0.04, and a 5 fps delay of 0.2 s gives 0.1.
constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
// Frames longer than this are held by the whole lead of the picture; shorter ones are held for
// twice their delay.
constexpr double kFrameDupThreshold = 0.1;
// The early drop in VideoThread only acts when picture and master clock are less than 10 seconds
// apart.
constexpr double kNoSyncThreshold = 10.0;
// Waveform and spectrum views are redrawn at most every 20 ms.
constexpr double kVisRefresh = 0.02;
// Status reports go out at most every 30 ms.
constexpr double kStatusPeriod = 0.03;
// The longest wait of the tick thread, and Refresh's starting value for the time to its next call.
constexpr int kTickMs = 10;
// The shortest tick wait, 1 ms, so a picture due at once does not turn the tick thread into a busy
// loop.
constexpr int kMinTickUs = 1000;
// Presents slower than this are not made up for: the screen is behind.
constexpr double kMaxPresentLead = 0.1;
// Network reads that stall this long fail (microseconds).
constexpr const char* kReadTimeoutUs = "15000000";

// Names the calling thread, so the threads can be told apart in a debugger or process list.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Fills the caller's buffer with FFmpeg's text for err and returns it, so the text can go straight
// into a log call.
const char* ErrText(int err, char (&buf)[128]) {
    av_strerror(err, buf, sizeof(buf));
    return buf;
}
}  // namespace

// Only clamps the start volume to 0..KV_PLAYER_MAX_VOLUME and points each decoder at its packet
// queue; nothing is allocated or started until Start.
CPlaybackSession::CPlaybackSession(SessionConfig config) : m_cfg(std::move(config)) {
    m_nVolume.store(std::clamp(m_cfg.startVolume, 0, KV_PLAYER_MAX_VOLUME));
    m_audioDec.queue = &m_audioQ;
    m_videoDec.queue = &m_videoQ;
    m_subtitleDec.queue = &m_subtitleQ;
}

// Close joins every thread and closes the audio device first, so the resample buffer and channel
// layouts are freed only once no callback can use them.
CPlaybackSession::~CPlaybackSession() {
    Close();
    av_freep(&m_pAudioBuf1);
    av_channel_layout_uninit(&m_tgtLayout);
    av_channel_layout_uninit(&m_srcLayout);
}

// Allocates the sample ring, queues and packets, starts the clocks, then starts the read and tick
// threads. The picture queue has 3 slots and keeps the last shown picture; the sound queue has 9;
// the subtitle queue has 16 and keeps none. Any allocation failure returns false before a thread
// is started.
bool CPlaybackSession::Start() {
    m_pSamples.reset(new (std::nothrow) int16_t[kSampleRing]());
    if (!m_pSamples || !m_audioQ.Init() || !m_videoQ.Init() || !m_subtitleQ.Init() ||
        !m_pictureQ.Init(&m_videoQ, 3, /*keepLast=*/true) || !m_sampleQ.Init(&m_audioQ, 9, /*keepLast=*/true) ||
        !m_subpictureQ.Init(&m_subtitleQ, 16, /*keepLast=*/false) || !(m_audioDec.packet = av_packet_alloc()) ||
        !(m_videoDec.packet = av_packet_alloc()) || !(m_subtitleDec.packet = av_packet_alloc())) {
        KVLOG_ERROR("player: out of memory opening %s", m_cfg.url.c_str());
        return false;
    }
    // All three clocks start from the same instant; the video and audio clocks follow their packet
    // queue's serial, the external clock none.
    const double now = NowSeconds();
    {
        std::lock_guard<std::mutex> lock(m_clockLock);
        m_vidClk.Init(m_videoQ.SerialPtr(), now);
        m_audClk.Init(m_audioQ.SerialPtr(), now);
        m_extClk.Init(nullptr, now);
    }
    // No played frame has a serial yet: the audio clock is set only once the callback has played a
    // frame.
    m_nAudioClockSerial = -1;
    try {
        // The read thread opens the input itself, so Start returns before any network work.
        m_readThread = std::thread([this] { ReadThread(); });
        m_tickThread = std::thread([this] {
            NameThread("refresh_timer");
            std::unique_lock<std::mutex> lock(m_waitLock);
            // The tick thread waits on the reader's condition variable, so WakeReader and Close
            // wake it early too.
            while (!m_bAbort.load(std::memory_order_acquire)) {
                // The time the last refresh step left before its next due
                // picture, at most kTickMs.
                m_continueRead.wait_for(lock, std::chrono::microseconds(m_nNextTickUs.load()));
                if (m_bAbort.load(std::memory_order_acquire)) break;
                lock.unlock();
                // onTick runs with m_waitLock released, so a callback that leads to WakeReader or
                // WaitContinue cannot block on the lock this thread holds, and it runs only once
                // the input is open.
                if (m_bOpened.load(std::memory_order_acquire) && m_cfg.onTick) m_cfg.onTick();
                lock.lock();
            }
        });
    } catch (const std::system_error& e) {
        // Close sets the abort flag and joins whichever thread did start.
        KVLOG_FATAL("SDL_CreateThread(): %s\n", e.what());
        Close();
        return false;
    }
    return true;
}

// Aborting the packet queue wakes a decoder blocked in Get, and signalling the frame queue wakes
// one blocked on a full frame queue; only after the join is the queue cleared, when no decoder can
// still read it.
void CPlaybackSession::CloseDecoder(Decoder& d, CPacketQueue& q, CFrameQueue& f) {
    q.Abort();
    f.Signal();
    if (d.thread.joinable()) d.thread.join();
    q.Clear();
}

// Order matters: the abort flag and the notify end the read and tick threads' waits. The read
// thread is joined before anything else is freed, since it opens streams and uses the format
// context. The audio device is closed before the decoders, so no callback reads a frame being
// freed. Each free resets its pointer, so the destructor's call after an earlier Close frees
// nothing twice.
void CPlaybackSession::Close() {
    m_bAbort.store(true, std::memory_order_release);
    {
        // The notify is made under m_waitLock: WaitContinue checks the flag under the same lock,
        // so a thread either sees the flag or is already waiting when the notify comes.
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_continueRead.notify_all();
    }
    if (m_readThread.joinable()) m_readThread.join();
    if (m_tickThread.joinable()) m_tickThread.join();
    if (m_unDevice != 0) {
        // Joins SDL's audio thread: no callback runs after this.
        SDL_CloseAudioDevice(m_unDevice);
        m_unDevice = 0;
    }
    CloseDecoder(m_audioDec, m_audioQ, m_sampleQ);
    CloseDecoder(m_videoDec, m_videoQ, m_pictureQ);
    CloseDecoder(m_subtitleDec, m_subtitleQ, m_subpictureQ);
    avcodec_free_context(&m_audioDec.ctx);
    avcodec_free_context(&m_videoDec.ctx);
    avcodec_free_context(&m_subtitleDec.ctx);
    av_packet_free(&m_audioDec.packet);
    av_packet_free(&m_videoDec.packet);
    av_packet_free(&m_subtitleDec.packet);
    const uint64_t bad = m_ullBadSubtitles.load();
    if (bad > 0) KVLOG_INFO("player: %llu subtitles dropped", static_cast<unsigned long long>(bad));
    swr_free(&m_pSwr);
    if (m_pFormat) avformat_close_input(&m_pFormat);
}

// FFmpeg polls this during blocking I/O; returning 1 makes a stalled open or read fail at once, so
// Close can join the read thread.
int CPlaybackSession::InterruptCallback(void* self) {
    return static_cast<CPlaybackSession*>(self)->m_bAbort.load(std::memory_order_acquire) ? 1 : 0;
}

// Sleeps up to ms unless woken; the abort check under the lock keeps a Close made just before the
// wait from being missed.
void CPlaybackSession::WaitContinue(int ms) {
    std::unique_lock<std::mutex> lock(m_waitLock);
    if (m_bAbort.load(std::memory_order_acquire)) return;
    m_continueRead.wait_for(lock, std::chrono::milliseconds(ms));
}

// Wakes the read thread out of WaitContinue (and the tick thread, which waits on the same
// condition variable).
void CPlaybackSession::WakeReader() {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_continueRead.notify_all();
}

// ---- Opening -----------------------------------------------------------------

bool CPlaybackSession::OpenInput() {
    // The URL is checked before any allocation or connection, so a refused URL opens nothing.
    const char* url = m_cfg.url.c_str();
    if (!KvPlayerUrlAllowed(m_cfg.url)) {
        KVLOG_WARN("player: refused %s: only network protocols (%s) are played", url, KV_PLAYER_PROTOCOL_WHITELIST);
        return false;
    }
    AVFormatContext* ic = avformat_alloc_context();
    if (!ic) {
        KVLOG_FATAL("Could not allocate context.\n");
        return false;
    }
    // The interrupt callback is set before the open, so Close can break off a connect that stalls.
    ic->interrupt_callback.callback = &CPlaybackSession::InterruptCallback;
    ic->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    // Makes the MPEG-TS demuxer read every program table instead of stopping at the first one.
    av_dict_set(&options, "scan_all_pmts", "1", 0);
    // The whitelist holds for every nested open too (playlist entries,
    // segments, keys): the format context hands it down.
    av_dict_set(&options, "protocol_whitelist", KV_PLAYER_PROTOCOL_WHITELIST, 0);
    // A network read that stalls for 15 seconds fails instead of blocking the read thread.
    av_dict_set(&options, "rw_timeout", kReadTimeoutUs, 0);
    int err = avformat_open_input(&ic, url, nullptr, &options);
    av_dict_free(&options);
    char text[128];
    if (err < 0) {
        KVLOG_WARN("player: %s: %s", url, ErrText(err, text));
        return false;  // avformat_open_input freed the context
    }
    m_pFormat = ic;
    if (m_cfg.probe) m_cfg.probe->Note("input-open", m_cfg.now(), 0);
    // onInputOpen runs before the slower stream probing, and not while closing.
    if (!m_bAbort.load() && m_cfg.onInputOpen) m_cfg.onInputOpen();
    err = avformat_find_stream_info(ic, nullptr);
    if (m_cfg.probe) m_cfg.probe->Note("stream-info", m_cfg.now(), 0);
    if (err < 0) {
        KVLOG_WARN("%s: could not find codec parameters\n", url);
        return false;
    }
    // Probing may have read a short input to its end; the flag is cleared so the read loop does
    // not take that for the end of the media.
    if (ic->pb) ic->pb->eof_reached = 0;
    const bool discontinuous = (ic->iformat->flags & AVFMT_TS_DISCONT) != 0;
    // With discontinuous timestamps, a gap over 10 s between pictures is taken for a jump, not a
    // frame length; otherwise up to an hour counts.
    m_dMaxFrameDuration = discontinuous ? 10.0 : 3600.0;
    const char* name = ic->iformat->name;
    // Realtime sources (rtp, rtsp, sdp formats, or rtp: and udp: URLs) get an infinite buffer, and
    // Refresh tunes the external clock's speed for them.
    m_bRealtime = !std::strcmp(name, "rtp") || !std::strcmp(name, "rtsp") || !std::strcmp(name, "sdp") ||
                  !std::strncmp(url, "rtp:", 4) || !std::strncmp(url, "udp:", 4);
    m_bInfiniteBuffer = m_bRealtime;
    // An unknown start counts as 0 and an unknown duration as -1; SeekFraction does nothing while
    // the duration is not positive.
    m_llStartTimeUs.store(ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time);
    m_llDurationUs.store(ic->duration == AV_NOPTS_VALUE ? -1 : ic->duration);
    // Chapter starts for Page Up and Page Down; a damaged list (too many, or
    // out of order) is not used.
    m_chapterStartsUs.clear();
    // A single chapter gives nothing to step between, so SeekChapter falls back to 10-minute jumps
    // unless at least two are kept; starts are rescaled to microseconds.
    if (ic->nb_chapters > 1 && ic->nb_chapters <= kMaxChapters) {
        for (unsigned i = 0; i < ic->nb_chapters; ++i) {
            const AVChapter* ch = ic->chapters[i];
            const int64_t start = av_rescale_q(ch->start, ch->time_base, AV_TIME_BASE_Q);
            if (!m_chapterStartsUs.empty() && start < m_chapterStartsUs.back()) {
                m_chapterStartsUs.clear();
                break;
            }
            m_chapterStartsUs.push_back(start);
        }
    }

    // Audio is picked as related to the chosen video stream, subtitles to the video, or to the
    // audio when there is no video.
    const int video = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
    // The subtitles that go with the picture (or with the sound).
    const int subtitle =
        av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, -1, video >= 0 ? video : audio, nullptr, 0);
    if (video >= 0) {
        const AVCodecParameters* par = ic->streams[video]->codecpar;
        const AVRational sar = av_guess_sample_aspect_ratio(ic, ic->streams[video], nullptr);
        // The default size scales the width by the sample aspect ratio: 720×576 with a ratio of
        // 16/15 gives 768×576; max(1, w) keeps a tiny ratio from giving a zero width.
        if (par->width > 0 && par->height > 0) {
            int w = par->width;
            if (sar.num > 0 && sar.den > 0) w = static_cast<int>(std::lround(par->width * av_q2d(sar)));
            m_nDefaultWidth.store(std::max(1, w));
            m_nDefaultHeight.store(par->height);
        }
    }
    // Audio is opened first. A stream that fails to open only logs; its index stays -1, and the
    // session fails only when neither video nor audio opened.
    if (audio >= 0) OpenStream(audio);
    if (video >= 0) OpenStream(video);
    if (subtitle >= 0) OpenStream(subtitle);
    if (m_cfg.probe) m_cfg.probe->Note("streams-open", m_cfg.now(), 0);
    // Without a video stream the window shows the spectrum of the sound.
    m_eShowMode.store(m_nVideoIndex >= 0 ? ShowMode::kVideo : ShowMode::kSpectrum);
    if (m_nVideoIndex < 0 && m_nAudioIndex < 0) {
        KVLOG_WARN("Failed to open file '%s' or configure filtergraph\n", url);
        return false;
    }
    return true;
}

// Copies the decoder's layout, replacing a layout without native order by the default one of the
// same channel count. Each rate and channel combination from KvPlayerAudioAttempts is tried until
// SDL opens a device; SDL may change rate and channels but must give signed 16-bit samples. The
// target layout, rate and sizes then come from what SDL gave.
bool CPlaybackSession::OpenAudioDevice(const AVChannelLayout& layout, int rate) {
    AVChannelLayout wanted{};
    if (av_channel_layout_copy(&wanted, &layout) < 0) return false;
    if (wanted.order != AV_CHANNEL_ORDER_NATIVE) {
        const int n = wanted.nb_channels;
        av_channel_layout_uninit(&wanted);
        av_channel_layout_default(&wanted, n);
    }
    if (wanted.nb_channels <= 0 || rate <= 0) {
        KVLOG_ERROR("Invalid sample rate or channel count!\n");
        return false;
    }
    const int samples = KvPlayerAudioBufferSamples(rate);
    // An empty device name opens SDL's default device.
    const char* device = m_cfg.audioDevice.empty() ? nullptr : m_cfg.audioDevice.c_str();
    SDL_AudioSpec have{};
    for (const KvAudioAttempt& attempt : KvPlayerAudioAttempts(wanted.nb_channels, rate)) {
        SDL_AudioSpec want{};
        want.freq = attempt.rate;
        want.format = AUDIO_S16SYS;
        want.channels = static_cast<Uint8>(attempt.channels);
        want.samples = static_cast<Uint16>(samples);
        want.callback = &CPlaybackSession::AudioCallbackThunk;
        want.userdata = this;
        m_unDevice = SDL_OpenAudioDevice(device, 0, &want, &have,
                                         SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
        if (m_unDevice != 0) break;
        KVLOG_WARN("SDL_OpenAudio (%d channels, %d Hz): %s\n", attempt.channels, attempt.rate, SDL_GetError());
    }
    av_channel_layout_uninit(&wanted);
    if (m_unDevice == 0) {
        KVLOG_ERROR("No more combinations to try, audio open failed\n");
        return false;
    }
    // On this and the next failure the device stays open; OpenStream's failure path closes it.
    if (have.format != AUDIO_S16SYS) {
        KVLOG_ERROR("SDL advised audio format %d is not supported!\n", have.format);
        return false;
    }
    av_channel_layout_uninit(&m_tgtLayout);
    av_channel_layout_default(&m_tgtLayout, have.channels);
    if (m_tgtLayout.order != AV_CHANNEL_ORDER_NATIVE) {
        KVLOG_ERROR("SDL advised channel count %d is not supported!\n", have.channels);
        return false;
    }
    m_nTgtRate = have.freq;
    m_nTgtChannels = have.channels;
    // One sample of every channel: 2 channels × 2 bytes = 4 bytes; at 48,000 Hz one second is
    // 192,000 bytes.
    m_nTgtFrameSize = av_samples_get_buffer_size(nullptr, have.channels, 1, AV_SAMPLE_FMT_S16, 1);
    m_nTgtBytesPerSec = av_samples_get_buffer_size(nullptr, have.channels, have.freq, AV_SAMPLE_FMT_S16, 1);
    // The hardware buffer size in bytes; the audio clock counts two of them as still to play.
    m_nHwBufSize = static_cast<int>(have.size);
    // The source starts as the target: the first frame decides on a resampler.
    av_channel_layout_uninit(&m_srcLayout);
    av_channel_layout_copy(&m_srcLayout, &m_tgtLayout);
    m_nSrcRate = m_nTgtRate;
    // With the source equal to the target, a first frame already in 16-bit samples at the target
    // layout and rate is played as it is, without a resampler.
    m_nSrcFormat = AV_SAMPLE_FMT_S16;
    m_nAudioBufSize = m_nAudioBufIndex = 0;
    return true;
}

// Builds a decoder for the stream from its parameters, opens it with automatic threading, and
// starts the stream's decoder thread. pkt_timebase lets Decode rescale audio timestamps. On
// failure the context is freed and the stream index stays as it was.
bool CPlaybackSession::OpenStream(int index) {
    AVFormatContext* ic = m_pFormat;
    AVStream* st = ic->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        KVLOG_WARN("No codec could be found with id %d\n", static_cast<int>(st->codecpar->codec_id));
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    ctx->pkt_timebase = st->time_base;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);
    const int err = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        char text[128];
        KVLOG_WARN("player: cannot open the %s decoder: %s", codec->name, ErrText(err, text));
        avcodec_free_context(&ctx);
        return false;
    }
    // Lets the demuxer return this stream's packets again; closing a stream sets AVDISCARD_ALL.
    st->discard = AVDISCARD_DEFAULT;
    try {
        if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            // The device is opened from the decoder's layout and rate before the decoder thread
            // exists; on failure it is closed again and nothing is kept.
            if (!OpenAudioDevice(ctx->ch_layout, ctx->sample_rate)) {
                if (m_unDevice) SDL_CloseAudioDevice(m_unDevice);
                m_unDevice = 0;
                avcodec_free_context(&ctx);
                return false;
            }
            m_nAudioIndex = index;
            m_pAudioStream = st;
            m_audioDec.ctx = ctx;
            // For formats that cannot seek by search and have no seek function, Decode's flush
            // restarts the predicted audio timestamps from the stream's start.
            if ((ic->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
                !ic->iformat->read_seek) {
                m_audioDec.startPts = st->start_time;
                m_audioDec.startPtsTb = st->time_base;
            }
            m_audioQ.Start();
            // The thread starts only after the context and stream are stored, since AudioThread
            // reads them.
            m_audioDec.thread = std::thread([this] { AudioThread(); });
            // Unpausing after the decoder thread starts: until frames arrive the callback plays
            // silence.
            SDL_PauseAudioDevice(m_unDevice, 0);
        } else if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            m_nVideoIndex = index;
            m_pVideoStream = st;
            m_videoDec.ctx = ctx;
            m_videoQ.Start();
            m_videoDec.thread = std::thread([this] { VideoThread(); });
            // The read thread queues the stream's attached picture, if it has one, on its next
            // pass.
            m_bQueueAttachment = true;
        } else if (ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
            m_nSubtitleIndex = index;
            m_pSubtitleStream = st;
            m_subtitleDec.ctx = ctx;
            m_subtitleQ.Start();
            m_subtitleDec.thread = std::thread([this] { SubtitleThread(); });
        } else {
            avcodec_free_context(&ctx);
            return false;
        }
    } catch (const std::system_error& e) {
        KVLOG_FATAL("SDL_CreateThread(): %s\n", e.what());
        return false;
    }
    return true;
}

// Stream switches (read thread). Each close joins the stream's decoder
// thread before anything it used is freed. The frame queues stay as they
// are: only their readers free what is in them (see the header).
void CPlaybackSession::ResetDecoder(Decoder& d) {
    // A finished serial of 0 and a packet serial of -1 match no queue serial, so a closed stream's
    // last state neither counts as finished nor passes a packet; no held-back packet is sent to
    // the next decoder.
    d.finished.store(0);
    d.pending = false;
    d.packetSerial = -1;
    d.startPts = d.nextPts = AV_NOPTS_VALUE;
}

// The audio device is closed first, so that no callback runs while the
// decoder and the sound state are replaced.
void CPlaybackSession::CloseAudioStream() {
    // Closing also resets the resampler and the partly played buffer, so a new stream starts from
    // a fresh conversion.
    if (m_unDevice != 0) {
        SDL_CloseAudioDevice(m_unDevice);
        m_unDevice = 0;
    }
    CloseDecoder(m_audioDec, m_audioQ, m_sampleQ);
    avcodec_free_context(&m_audioDec.ctx);
    swr_free(&m_pSwr);
    if (m_pAudioStream) m_pAudioStream->discard = AVDISCARD_ALL;
    m_pAudioStream = nullptr;
    m_nAudioIndex = -1;
    m_pAudioBuf = nullptr;
    m_nAudioBufSize = m_nAudioBufIndex = 0;
    // While the clock value is NaN the callback leaves the audio clock alone.
    m_dAudioClock = NAN;
    ResetDecoder(m_audioDec);
}

// Closes the video or subtitle stream a switch leaves. For video the UI
// thread goes on drawing the picture shown last: it is in the picture queue,
// which the switch leaves alone, and in the window's texture, which only the
// UI thread touches. Queued subtitles of the closed stream are dropped by the
// UI thread: with no stream open, or under the next stream's new serial.
void CPlaybackSession::CloseStreamOf(Decoder& d, CPacketQueue& q, CFrameQueue& f, AVStream*& stream,
                                     std::atomic<int>& index) {
    // Joins the decoder before its context is freed, then stops the demuxer from returning the
    // stream's packets.
    CloseDecoder(d, q, f);
    avcodec_free_context(&d.ctx);
    if (stream) stream->discard = AVDISCARD_ALL;
    stream = nullptr;
    index = -1;
    ResetDecoder(d);
}

// Runs on the read thread only, called for the switches counted by CycleStreams.
void CPlaybackSession::CycleStream(int type) {
    const AVMediaType kind = static_cast<AVMediaType>(type);
    std::atomic<int>& open = kind == AVMEDIA_TYPE_VIDEO   ? m_nVideoIndex
                             : kind == AVMEDIA_TYPE_AUDIO ? m_nAudioIndex
                                                          : m_nSubtitleIndex;
    const int current = open.load();
    // One flag a stream: made on a key press, not per packet.
    std::vector<uint8_t> usable(m_pFormat->nb_streams, 0);
    for (unsigned i = 0; i < m_pFormat->nb_streams; ++i) {
        const AVCodecParameters* par = m_pFormat->streams[i]->codecpar;
        // Only streams that have a decoder; sound also needs a rate and channels, which
        // OpenAudioDevice refuses without.
        if (par->codec_type != kind || !avcodec_find_decoder(par->codec_id)) continue;
        if (kind == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) continue;
        usable[i] = 1;
    }
    // allowNone is true only for subtitles, so only they can be turned off by a switch.
    const int next = KvPlayerNextStream(current, usable, /*allowNone=*/kind == AVMEDIA_TYPE_SUBTITLE);
    if (next == current) return;
    // The next end of the input drains the new decoder too: without that a
    // switch after the input was read to its end would never finish.
    m_bEof = false;
    // The old stream is closed first, so each kind has one decoder thread and, for sound, one
    // device.
    if (current >= 0) {
        if (kind == AVMEDIA_TYPE_VIDEO) {
            CloseStreamOf(m_videoDec, m_videoQ, m_pictureQ, m_pVideoStream, m_nVideoIndex);
        } else if (kind == AVMEDIA_TYPE_AUDIO) {
            CloseAudioStream();
        } else {
            CloseStreamOf(m_subtitleDec, m_subtitleQ, m_subpictureQ, m_pSubtitleStream, m_nSubtitleIndex);
        }
    }
    if (next < 0) {
        KVLOG_INFO("player: subtitles off");
        return;
    }
    if (OpenStream(next)) {
        KVLOG_INFO("player: switched to %s stream %d", av_get_media_type_string(kind), next);
        return;
    }
    KVLOG_WARN("player: cannot switch to %s stream %d", av_get_media_type_string(kind), next);
    // Sound and picture go back to what played; subtitles stay off.
    if (current >= 0 && kind != AVMEDIA_TYPE_SUBTITLE) OpenStream(current);
}

// Callable from any thread: presses are counted per kind (0 video, 1 audio, 2 subtitles, the order
// of kCycleKinds in ReadThread) and the read thread makes the switches.
void CPlaybackSession::CycleStreams(unsigned kinds) {
    if (!Opened()) return;
    if (kinds & kCycleVideo) m_aCycleAsks[0].fetch_add(1);
    if (kinds & kCycleAudio) m_aCycleAsks[1].fetch_add(1);
    if (kinds & kCycleSubtitle) m_aCycleAsks[2].fetch_add(1);
    WakeReader();
}

// ---- Read thread -------------------------------------------------------------

bool CPlaybackSession::BufferFull() {
    // A full packet queue stops reading even with an infinite buffer.
    if (m_audioQ.Full() || m_videoQ.Full()) return true;
    if (m_bInfiniteBuffer) return false;
    // A byte total over kMaxQueueBytes stops reading as well.
    if (m_audioQ.Bytes() + m_videoQ.Bytes() + m_subtitleQ.Bytes() > kMaxQueueBytes) return true;
    // A stream has enough when it is closed, its queue is aborted, it is an attached picture (a
    // single packet), or it holds over 25 packets and over one second; 30 packets of duration
    // 45,000 in a 1/90000 base are 0.5 s, not enough.
    auto enough = [](int index, AVStream* st, CPacketQueue& q) {
        return index < 0 || q.Aborted() || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
               (q.Packets() > kMinFrames && (!q.Duration() || av_q2d(st->time_base) * q.Duration() > 1.0));
    };
    return enough(m_nAudioIndex, m_pAudioStream, m_audioQ) && enough(m_nVideoIndex, m_pVideoStream, m_videoQ) &&
           enough(m_nSubtitleIndex, m_pSubtitleStream, m_subtitleQ);
}

bool CPlaybackSession::EndOfMedia() {
    // Paused media never ends. A stream is done when its decoder finished the queue's current
    // serial and no frames are left; a closed stream counts as done.
    if (m_bPaused.load()) return false;
    const bool audioDone = m_nAudioIndex < 0 ||
                           (m_audioDec.finished.load() == m_audioQ.Serial() && m_sampleQ.Remaining() == 0);
    const bool videoDone = m_nVideoIndex < 0 ||
                           (m_videoDec.finished.load() == m_videoQ.Serial() && m_pictureQ.Remaining() == 0);
    return audioDone && videoDone;
}

// Copies the request under the lock, so RequestSeek can be called while the seek itself runs.
void CPlaybackSession::DoSeek() {
    int64_t target, rel;
    bool bytes;
    {
        std::lock_guard<std::mutex> lock(m_seekLock);
        if (!m_bSeekReq) return;
        target = m_llSeekPos;
        rel = m_llSeekRel;
        bytes = m_bSeekBytes;
    }
    // The bounds keep a relative seek from landing on the wrong side of where it started: at 100
    // s, +10 s gives target 110,000,000 µs and lo 100,000,002; −10 s gives target 90,000,000 and
    // hi 99,999,998.
    const int64_t lo = rel > 0 ? target - rel + 2 : INT64_MIN;
    const int64_t hi = rel < 0 ? target - rel - 2 : INT64_MAX;
    const int err = avformat_seek_file(m_pFormat, -1, lo, target, hi, bytes ? AVSEEK_FLAG_BYTE : 0);
    if (err < 0) {
        KVLOG_WARN("%s: error while seeking\n", m_cfg.url.c_str());
    } else {
        // The flush entries make each decoder flush its codec and restart its predicted timestamps
        // (Decode's flush branch).
        if (m_nAudioIndex >= 0) m_audioQ.PutFlush();
        if (m_nVideoIndex >= 0) m_videoQ.PutFlush();
        if (m_nSubtitleIndex >= 0) m_subtitleQ.PutFlush();
        std::lock_guard<std::mutex> lock(m_clockLock);
        // After a byte seek the time is unknown, so the external clock is set to NaN.
        m_extClk.Set(bytes ? NAN : static_cast<double>(target) / 1000000.0, 0, NowSeconds());
    }
    {
        std::lock_guard<std::mutex> lock(m_seekLock);
        // Cleared even when the seek failed, so the next request is taken.
        m_bSeekReq = false;
    }
    // The flush also removes the attached picture, so it is queued again.
    m_bQueueAttachment = true;
    m_bEof = false;
    // A seek while paused shows the new picture: one step, then paused again.
    if (m_bPaused.load()) {
        TogglePause();
        m_bStep.store(true);
    }
}

// Opens the input, then loops: pause state, seeks, stream switches, attached picture, then one
// packet read and routed to its queue, waiting while the buffer is full or the input gives
// nothing.
void CPlaybackSession::ReadThread() {
    NameThread("read_thread");
    if (!OpenInput()) {
        // Failure to open ends the media, except while closing.
        if (!m_bAbort.load() && m_cfg.onEnded) m_cfg.onEnded();
        return;
    }
    m_bOpened.store(true, std::memory_order_release);
    if (!m_bAbort.load() && m_cfg.onOpened) m_cfg.onOpened();

    AVPacket* pkt = av_packet_alloc();
    bool failed = pkt == nullptr;
    while (!failed && !m_bAbort.load(std::memory_order_acquire)) {
        // Once the end was reported, the loop only idles until Close.
        if (m_bEndAsked.load()) {
            WaitContinue(100);
            continue;
        }
        const bool paused = m_bPaused.load();
        if (paused != m_bLastPaused) {
            m_bLastPaused = paused;
            if (paused) {
                // The result is kept for TogglePause.
                m_nReadPauseReturn = av_read_pause(m_pFormat);
            } else {
                av_read_play(m_pFormat);
            }
        }
        DoSeek();
        // Bounded by the key presses counted (a few a second at most).
        static constexpr AVMediaType kCycleKinds[3] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE};
        for (int k = 0; k < 3; ++k) {
            // exchange(0) takes every press counted so far; each one cycles once, so two presses
            // step two streams on.
            for (int n = m_aCycleAsks[k].exchange(0); n > 0 && !m_bAbort.load(); --n) CycleStream(kCycleKinds[k]);
        }
        if (m_bQueueAttachment) {
            m_bQueueAttachment = false;
            if (m_pVideoStream && (m_pVideoStream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                if (av_packet_ref(pkt, &m_pVideoStream->attached_pic) == 0) m_videoQ.Put(pkt);
                // The attached picture is one packet; the empty packet after it makes the decoder
                // drain and give the picture out.
                m_videoQ.PutEmpty(m_nVideoIndex);
            }
        }
        if (BufferFull()) {
            // Waits 10 ms, or less when a decoder finds its queue empty and wakes the reader.
            WaitContinue(10);
            continue;
        }
        if (EndOfMedia()) {
            // For other configurations the loop keeps reading after the end.
            if (m_cfg.isMedia) {
                m_bEndAsked.store(true);
                if (m_cfg.onEnded) m_cfg.onEnded();
                continue;
            }
        }
        const int ret = av_read_frame(m_pFormat, pkt);
        if (ret < 0) {
            // At the end each open stream gets one empty packet, which drains its decoder; m_bEof
            // keeps that from repeating every 10 ms.
            if ((ret == AVERROR_EOF || (m_pFormat->pb && avio_feof(m_pFormat->pb))) && !m_bEof) {
                if (m_nVideoIndex >= 0) m_videoQ.PutEmpty(m_nVideoIndex);
                if (m_nAudioIndex >= 0) m_audioQ.PutEmpty(m_nAudioIndex);
                if (m_nSubtitleIndex >= 0) m_subtitleQ.PutEmpty(m_nSubtitleIndex);
                m_bEof = true;
            }
            if (m_pFormat->pb && m_pFormat->pb->error) {
                // A broken connection ends the media as its end would.
                if (!m_bAbort.load()) {
                    char text[128];
                    KVLOG_WARN("player: %s: read error %s", m_cfg.url.c_str(), ErrText(m_pFormat->pb->error, text));
                }
                if (m_nVideoIndex >= 0) m_videoQ.PutEmpty(m_nVideoIndex);
                if (m_nAudioIndex >= 0) m_audioQ.PutEmpty(m_nAudioIndex);
                if (m_nSubtitleIndex >= 0) m_subtitleQ.PutEmpty(m_nSubtitleIndex);
                m_bEof = true;
                // Cleared so the same error is reported once, not on every later read.
                m_pFormat->pb->error = 0;
            }
            WaitContinue(10);
            continue;
        }
        // Any packet clears m_bEof, so a later end drains the decoders again.
        m_bEof = false;
        // Packets of an attached-picture stream are dropped: the picture came from attached_pic.
        // Packets of streams not open are unreferenced.
        if (pkt->stream_index == m_nAudioIndex) {
            m_audioQ.Put(pkt);
        } else if (pkt->stream_index == m_nVideoIndex &&
                   !(m_pVideoStream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            m_videoQ.Put(pkt);
        } else if (pkt->stream_index == m_nSubtitleIndex) {
            m_subtitleQ.Put(pkt);
        } else {
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
}

// ---- Decoding ----------------------------------------------------------------

// The next packet of the queue's current serial into d.packet (or the one
// held back); *flush is set for a flush entry. -1 once the queue is aborted.
int CPlaybackSession::NextPacket(Decoder& d, bool* flush) {
    // An empty queue wakes the reader before blocking. Packets whose serial differs from the
    // queue's current one (queued before a flush) are unreferenced and skipped.
    for (;;) {
        if (d.queue->Packets() == 0) WakeReader();
        if (d.pending) {
            d.pending = false;
        } else {
            int serial = 0;
            if (d.queue->Get(d.packet, /*block=*/true, &serial, flush) < 0) return -1;
            d.packetSerial = serial;
        }
        if (d.queue->Serial() == d.packetSerial) return 1;
        av_packet_unref(d.packet);
    }
}

// Returns 1 with a frame, 0 when the decoder was drained for the current serial, -1 once the queue
// is aborted. Frames are received while the last packet's serial is current; otherwise, or on
// EAGAIN, the next packet is sent.
int CPlaybackSession::Decode(Decoder& d, AVFrame* frame) {
    int ret = AVERROR(EAGAIN);
    for (;;) {
        if (d.queue->Serial() == d.packetSerial) {
            do {
                if (d.queue->Aborted()) return -1;
                ret = avcodec_receive_frame(d.ctx, frame);
                if (ret >= 0) {
                    if (d.ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
                        // Video uses the best-effort timestamp, which FFmpeg guesses where pts is
                        // missing or unordered.
                        frame->pts = frame->best_effort_timestamp;
                    } else {
                        // Audio timestamps are turned into samples; a missing one is predicted
                        // from the previous frame: pts 48,000 with 1,024 samples gives 49,024 for
                        // the next.
                        const AVRational tb{1, frame->sample_rate};
                        if (frame->pts != AV_NOPTS_VALUE) {
                            frame->pts = av_rescale_q(frame->pts, d.ctx->pkt_timebase, tb);
                        } else if (d.nextPts != AV_NOPTS_VALUE) {
                            frame->pts = av_rescale_q(d.nextPts, d.nextPtsTb, tb);
                        }
                        if (frame->pts != AV_NOPTS_VALUE) {
                            d.nextPts = frame->pts + frame->nb_samples;
                            d.nextPtsTb = tb;
                        }
                    }
                    return 1;
                }
                if (ret == AVERROR_EOF) {
                    // Marks the current serial as drained; EndOfMedia compares this with the
                    // queue's serial.
                    d.finished.store(d.packetSerial);
                    avcodec_flush_buffers(d.ctx);
                    return 0;
                }
            } while (ret != AVERROR(EAGAIN));
        }
        bool flush = false;
        if (NextPacket(d, &flush) < 0) return -1;
        if (flush) {
            avcodec_flush_buffers(d.ctx);
            d.finished.store(0);
            // After a flush the prediction restarts from startPts (AV_NOPTS_VALUE unless
            // OpenStream set it).
            d.nextPts = d.startPts;
            d.nextPtsTb = d.startPtsTb;
            continue;
        }
        // The empty packets of PutEmpty (no data, size or side data) are sent as null, which puts
        // the decoder into draining.
        const bool drain = !d.packet->data && d.packet->size == 0 && d.packet->side_data_elems == 0;
        ret = avcodec_send_packet(d.ctx, drain ? nullptr : d.packet);
        if (ret == AVERROR(EAGAIN)) {
            KVLOG_WARN("Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
            // The packet is kept and sent again by NextPacket's next call.
            d.pending = true;
        } else {
            av_packet_unref(d.packet);
        }
    }
}

// Decodes pictures into the picture queue until the queue is aborted. Stream time base and frame
// rate are read once per thread.
void CPlaybackSession::VideoThread() {
    NameThread("decoder");
    AVFrame* frame = av_frame_alloc();
    if (!frame) return;
    const AVRational tb = m_pVideoStream->time_base;
    const AVRational rate = av_guess_frame_rate(m_pFormat, m_pVideoStream, nullptr);
    for (;;) {
        const int got = Decode(m_videoDec, frame);
        if (got < 0) break;
        if (got == 0) continue;
        const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(m_pFormat, m_pVideoStream, frame);
        // Early drop: a picture already late against the audio clock, with
        // more packets waiting, is not worth showing.
        if (!std::isnan(pts) && IsAudioMaster()) {
            double diff;
            int vidSerial;
            {
                std::lock_guard<std::mutex> lock(m_clockLock);
                diff = pts - MasterClockLocked(NowSeconds());
                vidSerial = m_vidClk.serial;
            }
            // A picture is dropped only if it is behind the master clock by under 10 s, of the
            // serial the video clock shows, and more packets are waiting, so the last picture
            // before a pause in input is kept.
            if (!std::isnan(diff) && std::fabs(diff) < kNoSyncThreshold && diff < 0 &&
                m_videoDec.packetSerial == vidSerial && m_videoQ.Packets() > 0) {
                m_ullEarlyDrops.fetch_add(1);
                if (m_cfg.probe) m_cfg.probe->Note("early-drop", m_cfg.now(), pts);
                av_frame_unref(frame);
                continue;
            }
        }
        if (m_cfg.probe && !m_bProbeDecoded) {
            m_bProbeDecoded = true;
            m_cfg.probe->Note("first-decoded", m_cfg.now(), pts);
        }
        // Blocks until a slot is free; null ends the thread.
        QueuedFrame* vp = m_pictureQ.PeekWritable();
        if (!vp) break;
        vp->sar = frame->sample_aspect_ratio;
        vp->uploaded = false;
        vp->width = frame->width;
        vp->height = frame->height;
        vp->format = frame->format;
        vp->pts = pts;
        // The frame length from the guessed rate: 25/1 gives 0.04 s; 0 when the rate is unknown.
        vp->duration = (rate.num && rate.den) ? av_q2d(AVRational{rate.den, rate.num}) : 0;
        vp->pos = frame->pkt_pos;
        vp->serial = m_videoDec.packetSerial;
        // The frame's data moves into the slot, leaving frame empty for the next decode.
        av_frame_move_ref(vp->frame, frame);
        m_pictureQ.Push();
    }
    av_frame_free(&frame);
}

// Decodes sound into the sample queue until the queue is aborted.
void CPlaybackSession::AudioThread() {
    NameThread("decoder");
    AVFrame* frame = av_frame_alloc();
    if (!frame) return;
    for (;;) {
        const int got = Decode(m_audioDec, frame);
        if (got < 0) break;
        if (got == 0) continue;
        QueuedFrame* af = m_sampleQ.PeekWritable();
        if (!af) break;
        // Decode left pts in samples: 96,000 at 48,000 Hz is 2.0 s.
        af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : static_cast<double>(frame->pts) / frame->sample_rate;
        af->pos = frame->pkt_pos;
        af->serial = m_audioDec.packetSerial;
        // 1,024 samples at 48,000 Hz last about 0.0213 s.
        af->duration = static_cast<double>(frame->nb_samples) / frame->sample_rate;
        av_frame_move_ref(af->frame, frame);
        m_sampleQ.Push();
    }
    av_frame_free(&frame);
}

// FFmpeg decodes subtitles a packet at a time (no send/receive for them).
// 1: `sub` holds a subtitle, -1: the queue was aborted.
int CPlaybackSession::DecodeSubtitle(AVSubtitle* sub) {
    // Flush entries flush the codec and clear the finished mark; drain packets are sent until the
    // codec gives nothing more.
    Decoder& d = m_subtitleDec;
    for (;;) {
        bool flush = false;
        if (NextPacket(d, &flush) < 0) return -1;
        if (flush) {
            avcodec_flush_buffers(d.ctx);
            d.finished.store(0);
            continue;
        }
        const bool drain = !d.packet->data && d.packet->size == 0;
        int got = 0;
        const int ret = avcodec_decode_subtitle2(d.ctx, sub, &got, d.packet);
        // Bad packets are counted and skipped; only the first is logged, and Close logs the count.
        if (ret < 0) {
            if (m_ullBadSubtitles.fetch_add(1) == 0) {
                char text[128];
                KVLOG_WARN("player: a subtitle packet does not decode: %s", ErrText(ret, text));
            }
            av_packet_unref(d.packet);
            continue;
        }
        if (drain && got) {
            // A decoder that holds subtitles back gives them one a call.
            d.pending = true;
            return 1;
        }
        // A drain that gives no subtitle marks the serial as finished.
        if (drain) d.finished.store(d.packetSerial);
        av_packet_unref(d.packet);
        if (got) return 1;
    }
}

// Subtitles are decoded straight into the queue's free slot. Bitmap ones
// are queued; text ones are not drawn by this player and are freed.
void CPlaybackSession::SubtitleThread() {
    // When the slot's subtitle is not queued, the same slot is decoded into again.
    NameThread("decoder");
    for (;;) {
        QueuedFrame* sp = m_subpictureQ.PeekWritable();
        if (!sp) break;
        if (DecodeSubtitle(&sp->sub) < 0) break;
        // AVSubtitle format 0 is graphics (bitmaps); other formats are text.
        if (sp->sub.format != 0) {
            avsubtitle_free(&sp->sub);
            continue;
        }
        // AVSubtitle pts is in microseconds; a missing one counts as 0 s.
        sp->pts = sp->sub.pts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(sp->sub.pts) / 1000000.0;
        sp->serial = m_subtitleDec.packetSerial;
        sp->width = m_subtitleDec.ctx->width;
        sp->height = m_subtitleDec.ctx->height;
        sp->uploaded = false;
        m_subpictureQ.Push();
    }
}

// ---- Audio output (SDL's audio thread) ---------------------------------------

void CPlaybackSession::AudioCallbackThunk(void* self, Uint8* stream, int len) {
    // SDL's C callback reaches the session through the userdata set in OpenAudioDevice.
    static_cast<CPlaybackSession*>(self)->AudioCallback(stream, len);
}

// Runs on SDL's audio thread. Returns the byte count of the next frame's samples in m_pAudioBuf,
// or -1 for silence (paused, nothing queued, or conversion failed). Frames of an old serial are
// skipped.
int CPlaybackSession::AudioPrepareFrame() {
    if (m_bPaused.load(std::memory_order_acquire)) return -1;
    QueuedFrame* af = nullptr;
    do {
        if (m_sampleQ.Remaining() <= 0) return -1;
        af = m_sampleQ.Peek();
        m_sampleQ.Next();
    } while (af->serial != m_audioQ.Serial());
    AVFrame* f = af->frame;
    const int wanted = f->nb_samples;
    // The resampler is rebuilt when format, layout or rate differ from the last source; since the
    // source starts as the target, matching frames need none.
    if (f->format != m_nSrcFormat || av_channel_layout_compare(&f->ch_layout, &m_srcLayout) ||
        f->sample_rate != m_nSrcRate || (wanted != f->nb_samples && !m_pSwr)) {
        swr_free(&m_pSwr);
        swr_alloc_set_opts2(&m_pSwr, &m_tgtLayout, AV_SAMPLE_FMT_S16, m_nTgtRate, &f->ch_layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        if (!m_pSwr || swr_init(m_pSwr) < 0) {
            KVLOG_ERROR("Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
                        "channels!\n",
                        f->sample_rate, av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format)),
                        f->ch_layout.nb_channels, m_nTgtRate, av_get_sample_fmt_name(AV_SAMPLE_FMT_S16),
                        m_nTgtChannels);
            swr_free(&m_pSwr);
            return -1;
        }
        av_channel_layout_uninit(&m_srcLayout);
        av_channel_layout_copy(&m_srcLayout, &f->ch_layout);
        m_nSrcRate = f->sample_rate;
        m_nSrcFormat = f->format;
    }
    int size;
    if (m_pSwr) {
        // Room for the rate change plus 256 samples: 1,024 samples from 44,100 to 48,000 Hz give
        // 1,114 + 256 = 1,370.
        const int outCount = static_cast<int>(static_cast<int64_t>(wanted) * m_nTgtRate / f->sample_rate + 256);
        const int outSize = av_samples_get_buffer_size(nullptr, m_nTgtChannels, outCount, AV_SAMPLE_FMT_S16, 0);
        if (outSize < 0) return -1;
        // Grows to the largest frame seen, then stays.
        av_fast_malloc(&m_pAudioBuf1, &m_unAudioBuf1Size, static_cast<size_t>(outSize));
        if (!m_pAudioBuf1) return -1;
        uint8_t* out[1] = {m_pAudioBuf1};
        const int converted =
            swr_convert(m_pSwr, out, outCount, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (converted < 0) return -1;
        // Filling every sample of the room means output may have been cut off; the resampler is
        // set up again for the next frame.
        if (converted == outCount) {
            KVLOG_WARN("audio buffer is probably too small\n");
            if (swr_init(m_pSwr) < 0) swr_free(&m_pSwr);
        }
        m_pAudioBuf = m_pAudioBuf1;
        // Converted samples × channels × 2 bytes each.
        size = converted * m_nTgtChannels * 2;
    } else {
        // Without a resampler the frame is already packed 16-bit samples at the target layout,
        // played from data[0] directly.
        m_pAudioBuf = f->data[0];
        size = av_samples_get_buffer_size(nullptr, f->ch_layout.nb_channels, f->nb_samples,
                                          static_cast<AVSampleFormat>(f->format), 1);
    }
    // The clock is the time of the end of the frame: pts 2.0 s with 1,024 samples at 48,000 Hz
    // gives about 2.0213 s.
    m_dAudioClock = std::isnan(af->pts) ? NAN : af->pts + static_cast<double>(f->nb_samples) / f->sample_rate;
    m_nAudioClockSerial = af->serial;
    return size;
}

// Mixes every sample frame down to one channel into the ring under m_visLock, which
// CopyRecentSamples also takes: stereo (1000, −200) gives 400.
void CPlaybackSession::KeepSamples(const uint8_t* data, int bytes) {
    const int16_t* s = reinterpret_cast<const int16_t*>(data);
    const int frames = bytes / m_nTgtFrameSize;
    std::lock_guard<std::mutex> lock(m_visLock);
    for (int i = 0; i < frames; ++i) {
        int sum = 0;
        for (int c = 0; c < m_nTgtChannels; ++c) sum += s[i * m_nTgtChannels + c];
        m_pSamples[m_nSampleIndex] = static_cast<int16_t>(sum / m_nTgtChannels);
        m_nSampleIndex = (m_nSampleIndex + 1) % kSampleRing;
    }
}

// Fills exactly len bytes, preparing frames as the current one runs out, then sets the audio clock
// for the time of this call.
void CPlaybackSession::AudioCallback(Uint8* stream, int len) {
    const int64_t callbackUs = m_cfg.now();
    const double callbackTime = static_cast<double>(callbackUs) / 1000000.0;
    Uint8* const start = stream;
    const int total = len;
    while (len > 0) {
        if (m_nAudioBufIndex >= m_nAudioBufSize) {
            const int size = AudioPrepareFrame();
            if (size < 0) {
                m_pAudioBuf = nullptr;
                // On failure 512 bytes of silence are played, rounded down to whole sample frames:
                // 512 for stereo, 504 for six channels.
                m_nAudioBufSize = 512 / m_nTgtFrameSize * m_nTgtFrameSize;
            } else {
                // Samples are kept only while a waveform or spectrum is shown.
                if (m_eShowMode.load() != ShowMode::kVideo) KeepSamples(m_pAudioBuf, size);
                m_nAudioBufSize = size;
            }
            m_nAudioBufIndex = 0;
        }
        const int n = std::min(m_nAudioBufSize - m_nAudioBufIndex, len);
        const int volume = m_nVolume.load(std::memory_order_acquire);
        const bool muted = m_nMuted.load(std::memory_order_acquire) != 0;
        // At full volume and unmuted the bytes are copied; otherwise the output is zeroed and the
        // samples are mixed in at the volume, and muted leaves silence.
        if (!muted && m_pAudioBuf && volume == SDL_MIX_MAXVOLUME) {
            std::memcpy(stream, m_pAudioBuf + m_nAudioBufIndex, static_cast<size_t>(n));
        } else {
            std::memset(stream, 0, static_cast<size_t>(n));
            if (!muted && m_pAudioBuf)
                SDL_MixAudioFormat(stream, m_pAudioBuf + m_nAudioBufIndex, AUDIO_S16SYS, static_cast<Uint32>(n),
                                   volume);
        }
        len -= n;
        stream += n;
        m_nAudioBufIndex += n;
    }
    // Bytes of the prepared frame not yet handed to SDL.
    const int unwritten = m_nAudioBufSize - m_nAudioBufIndex;
    if (m_cfg.probe) ProbeBeep(start, total, unwritten, callbackUs);
    if (!std::isnan(m_dAudioClock)) {
        std::lock_guard<std::mutex> lock(m_clockLock);
        // Behind the end of the prepared frame lie the unwritten bytes and two hardware buffers:
        // with 192,000 bytes a second, a 4,096-byte buffer and 1,000 unwritten bytes the clock is
        // set about 0.048 s earlier.
        m_audClk.SetAt(m_dAudioClock - static_cast<double>(2 * m_nHwBufSize + unwritten) / m_nTgtBytesPerSec,
                       m_nAudioClockSerial, callbackTime);
        // The external clock follows the audio clock, so it stays near it for when it is the
        // master.
        m_extClk.SyncTo(m_audClk, callbackTime);
    }
}

// The sample at byte k of the `total` just written plays, by the audio
// clock's own account of the device (two hardware buffers behind the end of
// what was handed over), at callback time + (2 x buffer - (total - k)) / rate.
void CPlaybackSession::ProbeBeep(const Uint8* stream, int total, int unwritten, int64_t callbackUs) {
    // Does nothing when no beep starts in this buffer.
    const int frames = total / m_nTgtFrameSize;
    const int onset = m_beepOnset.Find(reinterpret_cast<const int16_t*>(stream), frames, m_nTgtChannels);
    if (onset < 0) return;
    const int ahead = 2 * m_nHwBufSize - (total - onset * m_nTgtFrameSize);
    const int64_t dueUs = callbackUs + static_cast<int64_t>(ahead) * 1000000 / m_nTgtBytesPerSec;
    // The time of the end of what was handed over, from the audio clock's value for the end of the
    // prepared frame.
    const double endPts = m_dAudioClock - static_cast<double>(unwritten) / m_nTgtBytesPerSec;
    const double pts = endPts - static_cast<double>(total - onset * m_nTgtFrameSize) / m_nTgtBytesPerSec;
    m_cfg.probe->Note("beep", dueUs, pts);
}

// ---- Control -----------------------------------------------------------------

bool CPlaybackSession::TogglePause() {
    // On resume the frame timer moves on by the time paused, so Refresh does not drop pictures to
    // catch up: paused 5 s, the timer moves 5 s. Clocks are set to their current value at now,
    // then all paused flags follow the new state and any step is cancelled. Returns the new state.
    std::lock_guard<std::mutex> lock(m_clockLock);
    const double now = NowSeconds();
    const bool paused = m_bPaused.load();
    if (paused) {
        m_dFrameTimer += now - m_vidClk.lastUpdated;
        if (m_nReadPauseReturn != AVERROR(ENOSYS)) m_vidClk.paused = false;
        m_vidClk.Set(m_vidClk.Get(now), m_vidClk.serial, now);
    }
    m_extClk.Set(m_extClk.Get(now), m_extClk.serial, now);
    const bool next = !paused;
    m_bPaused.store(next);
    m_audClk.paused = m_vidClk.paused = m_extClk.paused = next;
    m_bStep.store(false);
    return next;
}

// The caller holds m_clockLock; the audio clock leads when IsAudioMaster, the external clock
// otherwise.
double CPlaybackSession::MasterClockLocked(double now) {
    return IsAudioMaster() ? m_audClk.Get(now) : m_extClk.Get(now);
}

double CPlaybackSession::MasterClock() {
    std::lock_guard<std::mutex> lock(m_clockLock);
    return MasterClockLocked(NowSeconds());
}

void CPlaybackSession::SeekSeconds(int64_t target) {
    if (!Opened()) return;
    // A negative position counts as 0 for the offset; at 95 s a target of 30 s gives −65 s, a
    // backward seek bounded at the old position.
    const int64_t position = KvPlayerWholeSeconds(MasterClock());
    const int64_t offset = target - std::max<int64_t>(position, 0);
    int64_t pos = target;
    const int64_t start = m_llStartTimeUs.load() / 1000000;
    // A target before the media's start is moved to it.
    if (pos < start) pos = start;
    RequestSeek(pos * 1000000, offset * 1000000);
}

// Before the first clock value (NaN) the last requested seek position is the base: at 12.5 s, +10
// s asks for 22,500,000 µs with a relative part of 10,000,000.
void CPlaybackSession::SeekRelative(double seconds) {
    if (!Opened()) return;
    double pos = MasterClock();
    if (std::isnan(pos)) {
        std::lock_guard<std::mutex> lock(m_seekLock);
        pos = static_cast<double>(m_llSeekPos) / 1000000.0;
    }
    pos += seconds;
    const double start = static_cast<double>(m_llStartTimeUs.load()) / 1000000.0;
    if (pos < start) pos = start;
    RequestSeek(static_cast<int64_t>(pos * 1000000.0), static_cast<int64_t>(seconds * 1000000.0));
}

void CPlaybackSession::SeekFraction(double fraction) {
    const int64_t duration = m_llDurationUs.load();
    if (!Opened() || duration <= 0) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // A quarter of a one-hour duration gives start + 900,000,000 µs, logged as 0:15:00; the
    // relative part 0 leaves the seek unbounded.
    const int64_t target = m_llStartTimeUs.load() + static_cast<int64_t>(fraction * static_cast<double>(duration));
    const int64_t t = target / 1000000, d = duration / 1000000;
    KVLOG_INFO("Seek to %2.0f%% (%2d:%02d:%02d) of total duration (%2d:%02d:%02d)       \n", fraction * 100,
               static_cast<int>(t / 3600), static_cast<int>((t % 3600) / 60), static_cast<int>(t % 60),
               static_cast<int>(d / 3600), static_cast<int>((d % 3600) / 60), static_cast<int>(d % 60));
    RequestSeek(target, 0);
}

void CPlaybackSession::SeekChapter(int direction) {
    if (!Opened()) return;
    // With fewer than two chapters a chapter step is a 10-minute jump.
    if (m_chapterStartsUs.size() <= 1) {
        SeekRelative(direction > 0 ? 600.0 : -600.0);
        return;
    }
    double pos = MasterClock();
    if (std::isnan(pos)) {
        std::lock_guard<std::mutex> lock(m_seekLock);
        pos = static_cast<double>(m_llSeekPos) / 1000000.0;
    }
    // A negative target means there is no chapter that way and nothing is done.
    const int target = KvPlayerChapterTarget(m_chapterStartsUs, static_cast<int64_t>(pos * 1000000.0), direction);
    if (target < 0) return;
    if (RequestSeek(m_chapterStartsUs[static_cast<size_t>(target)], 0))
        KVLOG_INFO("player: to chapter %d of %zu", target + 1, m_chapterStartsUs.size());
}

// One seek at a time: a request made while another waits for the read
// thread is dropped.
bool CPlaybackSession::RequestSeek(int64_t posUs, int64_t relUs) {
    {
        // Runs on any thread; the read thread takes the request in DoSeek.
        std::lock_guard<std::mutex> lock(m_seekLock);
        if (m_bSeekReq) return false;
        m_llSeekPos = posUs;
        m_llSeekRel = relUs;
        m_bSeekBytes = false;
        m_bSeekReq = true;
    }
    // Wakes the reader so the seek need not wait out a 10 ms sleep.
    WakeReader();
    return true;
}

// Needs a video stream; playback runs until Refresh shows one picture and pauses again.
bool CPlaybackSession::StepFrame() {
    if (!Opened() || m_nVideoIndex < 0) return false;
    if (m_bPaused.load()) TogglePause();
    m_bStep.store(true);
    return true;
}

// Only with sound: video, then waveform, then spectrum, then back to video, or to the waveform
// without a video stream; the forced refresh shows the new view at once.
void CPlaybackSession::CycleShowMode() {
    if (!Opened() || m_nAudioIndex < 0) return;
    ShowMode next = ShowMode::kVideo;
    switch (Mode()) {
        case ShowMode::kVideo: next = ShowMode::kWaveform; break;
        case ShowMode::kWaveform: next = ShowMode::kSpectrum; break;
        default: next = m_nVideoIndex >= 0 ? ShowMode::kVideo : ShowMode::kWaveform; break;
    }
    m_eShowMode.store(next);
    ForceRefresh();
}

// fetch_xor returns the old value, so ^ 1 gives the new one: unmuted 0 returns 1.
int CPlaybackSession::ToggleMute() { return m_nMuted.fetch_xor(1) ^ 1; }

void CPlaybackSession::StepVolume(int direction) {
    int v = m_nVolume.load();
    // The compare-exchange retries with the value another thread stored, so two steps at once both
    // count.
    while (!m_nVolume.compare_exchange_weak(v, KvPlayerVolumeStep(v, direction))) {
    }
}

// ---- Refresh (UI thread) -----------------------------------------------------

void CPlaybackSession::NotePresentTime(double seconds) {
    // Smoothed over about ten presents; one slow present moves it little.
    seconds = std::clamp(seconds, 0.0, kMaxPresentLead);
    // The first present is taken as it is; then each moves the lead a tenth of the way: lead 0.01
    // s and a present of 0.05 s give 0.014 s.
    m_dPresentLead = m_dPresentLead == 0 ? seconds : 0.9 * m_dPresentLead + 0.1 * seconds;
}

// The caller holds m_clockLock. A picture behind the master by the threshold or more is shown
// sooner, down to at once; one ahead is held longer. With delay 0.04: diff −0.1 gives 0; diff
// +0.05 gives 0.08. With delay 0.2 and diff 0.15 it gives 0.35. Differences of a maximum frame
// duration or more are ignored.
double CPlaybackSession::ComputeDelay(double delay, double now) {
    // Video is never the master here: the picture follows the audio clock,
    // or the external clock that follows the pictures themselves.
    {
        const double diff = m_vidClk.Get(now) - MasterClockLocked(now);
        const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
        if (!std::isnan(diff) && std::fabs(diff) < m_dMaxFrameDuration) {
            if (diff <= -threshold) {
                delay = std::max(0.0, delay + diff);
            } else if (diff >= threshold && delay > kFrameDupThreshold) {
                delay = delay + diff;
            } else if (diff >= threshold) {
                delay = 2 * delay;
            }
        }
    }
    return delay;
}

// Not tied to the open video stream: during a switch the last picture of
// the old stream is still the one on the screen.
QueuedFrame* CPlaybackSession::ShownPicture() {
    // Null until a picture has been shown once.
    if (!m_pictureQ.ShownOnce()) return nullptr;
    return m_pictureQ.PeekLast();
}

namespace {
// The subtitle's pts in seconds with its display start and end times, as the KvSubtitle rules take
// them.
KvSubtitleTimes TimesOf(const QueuedFrame& sp) { return {sp.pts, sp.sub.start_display_time, sp.sub.end_display_time}; }
}  // namespace

// Only the front subtitle, and only one of the open stream's current serial.
QueuedFrame* CPlaybackSession::DueSubtitle(double picturePts) {
    if (m_subpictureQ.Remaining() == 0) return nullptr;
    QueuedFrame* sp = m_subpictureQ.Peek();
    if (m_nSubtitleIndex.load(std::memory_order_acquire) < 0 || sp->serial != m_subtitleQ.Serial()) return nullptr;
    return KvSubtitleDue(picturePts, TimesOf(*sp)) ? sp : nullptr;
}

// Drops the queued subtitles that are over at the picture on the screen
// (at the master clock without a picture), of an old serial, or of a closed
// stream. True when one of them had been drawn: the window is drawn again.
bool CPlaybackSession::ExpireSubtitles(double now) {
    // A shown picture of an old serial leaves the clock NaN.
    double clock = NAN;
    const QueuedFrame* shown = ShownPicture();
    if (shown) {
        if (shown->serial == m_videoQ.Serial()) clock = shown->pts;
    } else {
        std::lock_guard<std::mutex> lock(m_clockLock);
        clock = MasterClockLocked(now);
    }
    bool drawnGone = false;
    // Bounded by the queue's size.
    for (int guard = 0; guard < CFrameQueue::kMaxCapacity; ++guard) {
        const int remaining = m_subpictureQ.Remaining();
        if (remaining == 0) break;
        QueuedFrame* sp = m_subpictureQ.Peek();
        // Read after Remaining(): a subtitle of a stream opened since was
        // queued after that stream's index was stored, so the index read
        // here is not the -1 of before it.
        const bool closed = m_nSubtitleIndex.load(std::memory_order_acquire) < 0;
        KvSubtitleTimes next{};
        const bool hasNext = remaining > 1;
        if (hasNext) next = TimesOf(*m_subpictureQ.PeekNext());
        if (!closed && sp->serial == m_subtitleQ.Serial() &&
            !KvSubtitleOver(clock, TimesOf(*sp), hasNext ? &next : nullptr))
            break;
        // uploaded marks a subtitle that was drawn.
        drawnGone = drawnGone || sp->uploaded;
        m_subpictureQ.Next();
    }
    return drawnGone;
}

// Runs on the UI thread: adjusts the realtime clock speed, draws visualisations, picks the due
// picture and drops late ones, expires subtitles, then sets the next tick and sends the status.
// display is called at most twice, for a visualisation and for a picture.
void CPlaybackSession::Refresh(const std::function<void()>& display) {
    if (!Opened() || Closed()) return;
    const double now = NowSeconds();
    double remaining = kTickMs / 1000.0;
    // For realtime input without an audio master the external clock runs 0.001 slower while a
    // queue holds 2 packets or fewer (down to 0.9), 0.001 faster while all hold over 10 (up to
    // 1.01), and else moves 0.001 back towards 1: 0.95 becomes 0.951.
    if (m_bRealtime && !IsAudioMaster() && !m_bPaused.load()) {
        const int v = m_videoQ.Packets(), a = m_audioQ.Packets();
        std::lock_guard<std::mutex> lock(m_clockLock);
        const double speed = m_extClk.speed;
        if ((m_nVideoIndex >= 0 && v <= 2) || (m_nAudioIndex >= 0 && a <= 2)) {
            m_extClk.SetSpeed(std::max(0.900, speed - 0.001), now);
        } else if ((m_nVideoIndex < 0 || v > 10) && (m_nAudioIndex < 0 || a > 10)) {
            m_extClk.SetSpeed(std::min(1.010, speed + 0.001), now);
        } else if (speed != 1.0) {
            m_extClk.SetSpeed(speed + 0.001 * (1.0 - speed) / std::fabs(1.0 - speed), now);
        }
    }
    if (Mode() != ShowMode::kVideo && m_nAudioIndex >= 0) {
        // Redrawn when forced or 20 ms after the last; the next tick is due no later than the next
        // redraw.
        if (m_bForceRefresh.load() || m_dLastVisTime + kVisRefresh < now) {
            display();
            m_dLastVisTime = now;
        }
        remaining = std::min(remaining, m_dLastVisTime + kVisRefresh - now);
    }
    // Read once: a switch may close and open the video stream meanwhile.
    const bool video = m_nVideoIndex.load(std::memory_order_acquire) >= 0;
    bool refresh = false;
    if (video) {
        // Bounded: every pass drops one picture or leaves.
        for (int guard = 0; guard < CFrameQueue::kMaxCapacity + 1; ++guard) {
            if (m_pictureQ.Remaining() == 0) break;
            QueuedFrame* last = m_pictureQ.PeekLast();
            QueuedFrame* vp = m_pictureQ.Peek();
            // A picture queued before a flush is dropped unshown.
            if (vp->serial != m_videoQ.Serial()) {
                m_pictureQ.Next();
                continue;
            }
            std::unique_lock<std::mutex> lock(m_clockLock);
            // The first picture of a new serial starts the frame timer from now.
            if (last->serial != vp->serial) m_dFrameTimer = now;
            // While paused the picture on the screen stays.
            if (m_bPaused.load()) break;
            // The gap between two pictures' pts, or the frame's own length when the gap is
            // missing, not positive or too long: 1.00 s and 1.04 s give 0.04; pictures of
            // different serials give 0.
            auto duration = [this](const QueuedFrame* a, const QueuedFrame* b) {
                if (a->serial != b->serial) return 0.0;
                const double d = b->pts - a->pts;
                if (std::isnan(d) || d <= 0 || d > m_dMaxFrameDuration) return a->duration;
                return d;
            };
            const double delay = ComputeDelay(duration(last, vp), now);
            // A picture is on the screen a present's time after it is drawn:
            // it is drawn that much before it is due.
            const double shown = now + m_dPresentLead;
            // Not yet due: with timer 10.00, delay 0.04, lead 0.01 and now 10.02, the picture
            // would show at 10.03, so the next tick comes in 0.01 s.
            if (shown < m_dFrameTimer + delay) {
                remaining = std::min(remaining, m_dFrameTimer + delay - shown);
                break;
            }
            m_dFrameTimer += delay;
            // More than 0.1 s behind, the timer jumps to now instead of showing pictures quickly
            // to catch up.
            if (delay > 0 && now - m_dFrameTimer > kSyncThresholdMax) m_dFrameTimer = now;
            if (!std::isnan(vp->pts)) {
                m_vidClk.Set(vp->pts, vp->serial, now);
                m_extClk.SyncTo(m_vidClk, now);
            }
            const double timer = m_dFrameTimer;
            lock.unlock();
            if (m_pictureQ.Remaining() > 1) {
                const QueuedFrame* next = m_pictureQ.PeekNext();
                // With the audio clock leading, a picture is dropped unshown when the next one is
                // already due too, unless stepping.
                if (!m_bStep.load() && IsAudioMaster() && shown > timer + duration(vp, next)) {
                    ++m_ullLateDrops;
                    if (m_cfg.probe) m_cfg.probe->Note("late-drop", m_cfg.now(), vp->pts);
                    m_pictureQ.Next();
                    continue;
                }
            }
            m_pictureQ.Next();
            refresh = true;
            // A step shows this one picture, then pauses again.
            if (m_bStep.load() && !m_bPaused.load()) TogglePause();
            break;
        }
    }
    // A subtitle taken off redraws the picture without it (paused too).
    if (ExpireSubtitles(now)) refresh = true;
    if (video) {
        // A picture is drawn only once one has been shown and the video view is on.
        if ((refresh || m_bForceRefresh.load()) && m_pictureQ.ShownOnce() && Mode() == ShowMode::kVideo) display();
    } else if (Mode() == ShowMode::kVideo && m_bForceRefresh.load()) {
        display();
    }
    m_bForceRefresh.store(false);
    // Refresh's remaining time in microseconds, held to 1..10 ms: 0.0035 s gives 3,500.
    m_nNextTickUs.store(std::clamp(static_cast<int>(remaining * 1000000.0), kMinTickUs, kTickMs * 1000));
    if (m_dLastStatus == 0 || now - m_dLastStatus >= kStatusPeriod) {
        Status(now);
        m_dLastStatus = now;
    }
}

void CPlaybackSession::Status(double now) {
    // Without a report target there is nothing to send.
    if (!m_cfg.reports) return;
    double master;
    {
        std::lock_guard<std::mutex> lock(m_clockLock);
        master = MasterClockLocked(now);
    }
    std::array<char, 32> position{};
    std::array<char, 32> duration{};
    KvPlayerFormatTime(KvPlayerWholeSeconds(master), position);
    KvPlayerFormatDuration(m_llDurationUs.load(), duration);
    m_cfg.reports->Position(position.data(), duration.data());
}

// Copies the last count samples, oldest first, scaled to −1..1 (−32,768 gives −1.0); a count up to
// kSampleRing keeps the start index in range.
void CPlaybackSession::CopyRecentSamples(float* out, int count) {
    std::lock_guard<std::mutex> lock(m_visLock);
    int index = (m_nSampleIndex - count + kSampleRing) % kSampleRing;
    for (int i = 0; i < count; ++i) {
        out[i] = m_pSamples[index] / 32768.0f;
        index = (index + 1) % kSampleRing;
    }
}

}  // namespace kvplayer

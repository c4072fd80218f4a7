#pragma once
// CPlaybackSession: one pushed URL being played.
//
// Threads and their jobs:
//   read_thread   opens the input (network protocols only), picks the
//                 streams, opens the decoders and the audio device, then
//                 reads packets into the per-stream queues, carries out
//                 seeks and pauses of the input, and sees the end of media.
//   decoder (x3)  one per open stream: packets -> frames (send/receive),
//                 packets -> subtitles for the subtitle stream.
//   SDL audio     the callback: sample frames -> resampled, volume-scaled
//                 PCM; sets the audio clock (the master clock).
//   refresh_timer wakes the UI thread every 10 ms while the session lives.
//   UI thread     Refresh(): picks the picture due now, keeps the video
//                 clock, drops the subtitles that are over, reports the
//                 position; the window draws the picture and the subtitle
//                 due with it.
// Stream switches (keys a, v, c, t) are carried out by the read thread: it
// joins the stream's decoder thread and opens the next stream's decoder.
// The picture and subtitle queues are never reset by a switch: their reader,
// the UI thread, keeps reading and freeing what it has read; the new stream
// starts a new serial of its packet queue, so the old stream's entries are
// stale and the reader drops them as it comes to them.
// Control calls (pause, seek, mute, volume) come from any thread.
//
// Lifecycle: Start, then Close (from any thread except the session's own),
// then destruction (frees the frames; whoever holds the last reference).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "AvProbe.h"
#include "KvPlayerReports.h"
#include "PlayerQueues.h"

struct SwrContext;
struct AVFormatContext;
struct AVStream;

namespace kvplayer {

enum class ShowMode { kNone, kVideo, kWaveform, kSpectrum };

struct SessionConfig {
    std::string url;
    bool isMedia = true;       // false: a picture, which never ends by itself
    std::string audioDevice;   // empty: SDL's default output device
    int startVolume = 128;     // 0..128
    NowUsFn now = nullptr;     // monotonic microseconds
    IKvPlayerReports* reports = nullptr;
    std::function<void()> onInputOpen;  // read thread: the input answered (streams not yet known)
    std::function<void()> onOpened;  // read thread: the input is open and playing
    std::function<void()> onEnded;   // read thread: failed to open, or end of media
    std::function<void()> onTick;    // refresh_timer: time for a refresh step
    std::shared_ptr<CAvProbe> probe; // null: no offset measurement
};

class CPlaybackSession {
public:
    explicit CPlaybackSession(SessionConfig config);
    ~CPlaybackSession();
    CPlaybackSession(const CPlaybackSession&) = delete;
    CPlaybackSession& operator=(const CPlaybackSession&) = delete;

    bool Start();
    // Stops every thread of the session and closes the input and the audio
    // device. Idempotent.
    void Close();
    bool Closed() const { return m_bAbort.load(std::memory_order_acquire); }
    bool Opened() const { return m_bOpened.load(std::memory_order_acquire); }

    // Control, any thread. TogglePause returns the new paused state.
    bool TogglePause();
    bool IsPaused() const { return m_bPaused.load(std::memory_order_acquire); }
    void SeekSeconds(int64_t target);
    void SeekRelative(double seconds);
    void SeekFraction(double fraction);
    // Page Up (+1) and Page Down (-1): the next or previous chapter, or
    // 600 s on or back when the input has at most one chapter.
    void SeekChapter(int direction);
    int ToggleMute();  // the new mute flag
    int Muted() const { return m_nMuted.load(std::memory_order_acquire); }
    void SetVolume(int volume) { m_nVolume.store(volume, std::memory_order_release); }
    int Volume() const { return m_nVolume.load(std::memory_order_acquire); }
    void StepVolume(int direction);
    // Shows the next picture and pauses (resuming first when paused); false
    // without a video stream, where there is no picture to step to.
    bool StepFrame();
    // Next show mode: video (with a video stream), waveform, spectrum; the
    // sound's two drawings need an audio stream.
    void CycleShowMode();
    // Switches each asked kind (kCycle* bits; with several, video, audio,
    // then subtitles) to its next stream: the read thread does it, once for
    // every ask. Audio and video stay when there is no other stream of
    // their kind; subtitles go round their streams and "none".
    static constexpr unsigned kCycleVideo = 1, kCycleAudio = 2, kCycleSubtitle = 4;
    void CycleStreams(unsigned kinds);
    double MasterClock();
    int64_t DurationUs() const { return m_llDurationUs.load(); }

    // UI thread.
    // One refresh step; `display` is called when a picture or the
    // visualisation is to be drawn.
    void Refresh(const std::function<void()>& display);
    void ForceRefresh() { m_bForceRefresh.store(true, std::memory_order_release); }
    // How long the window's last present took: pictures are drawn that much
    // (smoothed) ahead of their time, so that they reach the screen on it.
    void NotePresentTime(double seconds);
    ShowMode Mode() const { return m_eShowMode.load(std::memory_order_acquire); }
    bool HasVideo() const { return m_nVideoIndex.load(std::memory_order_acquire) >= 0; }
    // The picture shown last; null before the first. It stays readable
    // until the next Refresh.
    QueuedFrame* ShownPicture();
    // The bitmap subtitle to draw over a picture shown at `picturePts`
    // (seconds), null when none is due. Its rectangles are placed in
    // width x height (0: the picture's size). Readable until the next
    // Refresh.
    QueuedFrame* DueSubtitle(double picturePts);
    // Bitmap subtitles the window could not draw (bad sizes or rectangles).
    void NoteBadSubtitle() { m_ullBadSubtitles.fetch_add(1, std::memory_order_relaxed); }
    int DefaultWidth() const { return m_nDefaultWidth.load(); }
    int DefaultHeight() const { return m_nDefaultHeight.load(); }
    // Latest `count` (power of two, <= 1024) mono samples for the spectrum.
    void CopyRecentSamples(float* out, int count);

private:
    struct Decoder {
        AVCodecContext* ctx = nullptr;
        CPacketQueue* queue = nullptr;
        AVPacket* packet = nullptr;
        int packetSerial = -1;
        std::atomic<int> finished{0};
        bool pending = false;
        int64_t startPts = AV_NOPTS_VALUE;
        AVRational startPtsTb{0, 1};
        int64_t nextPts = AV_NOPTS_VALUE;
        AVRational nextPtsTb{0, 1};
        std::thread thread;
    };

    double NowSeconds() const { return static_cast<double>(m_cfg.now()) / 1000000.0; }
    static int InterruptCallback(void* self);
    void ReadThread();
    bool OpenInput();
    bool OpenStream(int index);
    void CycleStream(int type);  // an AVMediaType
    void CloseAudioStream();
    void CloseStreamOf(Decoder& d, CPacketQueue& q, CFrameQueue& f, AVStream*& stream, std::atomic<int>& index);
    // Hands a seek to the read thread; false when one is already waiting.
    bool RequestSeek(int64_t posUs, int64_t relUs);
    static void ResetDecoder(Decoder& d);
    bool OpenAudioDevice(const AVChannelLayout& layout, int rate);
    bool BufferFull();
    bool EndOfMedia();
    void WaitContinue(int ms);
    void WakeReader();
    void DoSeek();
    int NextPacket(Decoder& d, bool* flush);
    int Decode(Decoder& d, AVFrame* frame);
    int DecodeSubtitle(AVSubtitle* sub);
    void VideoThread();
    void AudioThread();
    void SubtitleThread();
    bool ExpireSubtitles(double now);
    static void AudioCallbackThunk(void* self, Uint8* stream, int len);
    void AudioCallback(Uint8* stream, int len);
    void ProbeBeep(const Uint8* stream, int total, int unwritten, int64_t callbackUs);
    int AudioPrepareFrame();
    void KeepSamples(const uint8_t* data, int bytes);
    bool IsAudioMaster() const { return m_nAudioIndex >= 0; }
    double MasterClockLocked(double now);
    double ComputeDelay(double delay, double now);
    void Status(double now);
    void CloseDecoder(Decoder& d, CPacketQueue& q, CFrameQueue& f);

    SessionConfig m_cfg;

    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bStep{false};
    std::atomic<bool> m_bForceRefresh{false};
    std::atomic<int> m_nVolume{128};
    std::atomic<int> m_nMuted{0};
    std::atomic<ShowMode> m_eShowMode{ShowMode::kNone};
    std::atomic<int> m_nDefaultWidth{640};
    std::atomic<int> m_nDefaultHeight{480};
    std::atomic<int64_t> m_llStartTimeUs{0};
    std::atomic<int64_t> m_llDurationUs{-1};
    std::atomic<bool> m_bEndAsked{false};

    std::thread m_readThread;
    std::thread m_tickThread;
    std::mutex m_waitLock;  // with m_continueRead: the read thread's naps, the timer's ticks
    std::condition_variable m_continueRead;

    // Seek request: written by control calls, taken by the read thread.
    std::mutex m_seekLock;
    bool m_bSeekReq = false;  // guarded by m_seekLock
    int64_t m_llSeekPos = 0;  // guarded by m_seekLock
    int64_t m_llSeekRel = 0;  // guarded by m_seekLock
    bool m_bSeekBytes = false;  // guarded by m_seekLock

    // Read thread (the format context lives until Close).
    AVFormatContext* m_pFormat = nullptr;
    // The chapters' start times (µs), in order: written once by the read
    // thread before it marks the session opened, read-only after that.
    std::vector<int64_t> m_chapterStartsUs;
    // The open streams: written by the read thread (a stream switch closes
    // and opens them), read by every thread; -1: none.
    std::atomic<int> m_nVideoIndex{-1};
    std::atomic<int> m_nAudioIndex{-1};
    std::atomic<int> m_nSubtitleIndex{-1};
    // Switches asked and not yet made, per kind (video, audio, subtitle):
    // counted up by the key handling, taken by the read thread.
    std::atomic<int> m_aCycleAsks[3] = {0, 0, 0};
    // Read thread, and the stream's decoder thread while it runs.
    AVStream* m_pVideoStream = nullptr;
    AVStream* m_pAudioStream = nullptr;
    AVStream* m_pSubtitleStream = nullptr;
    bool m_bRealtime = false;
    bool m_bInfiniteBuffer = false;
    bool m_bEof = false;
    bool m_bLastPaused = false;
    bool m_bQueueAttachment = false;
    std::atomic<int> m_nReadPauseReturn{0};
    double m_dMaxFrameDuration = 3600.0;

    CPacketQueue m_audioQ, m_videoQ, m_subtitleQ;
    // Writers: the decoder threads; readers: the SDL audio callback
    // (samples), the UI thread (pictures, subtitles).
    CFrameQueue m_sampleQ, m_pictureQ, m_subpictureQ;
    Decoder m_audioDec, m_videoDec, m_subtitleDec;

    // Clocks and the frame timer, guarded by m_clockLock.
    std::mutex m_clockLock;
    CPlaybackClock m_audClk, m_vidClk, m_extClk;
    double m_dFrameTimer = 0;

    // Audio (callback thread after the device opened).
    SDL_AudioDeviceID m_unDevice = 0;
    int m_nHwBufSize = 0;
    int m_nTgtRate = 0, m_nTgtChannels = 0, m_nTgtFrameSize = 0, m_nTgtBytesPerSec = 0;
    AVChannelLayout m_tgtLayout{};
    int m_nSrcRate = 0, m_nSrcFormat = -1;
    AVChannelLayout m_srcLayout{};
    SwrContext* m_pSwr = nullptr;
    uint8_t* m_pAudioBuf = nullptr;     // points into a frame or m_pAudioBuf1
    uint8_t* m_pAudioBuf1 = nullptr;
    unsigned m_unAudioBuf1Size = 0;
    int m_nAudioBufSize = 0;
    int m_nAudioBufIndex = 0;
    double m_dAudioClock = NAN;
    int m_nAudioClockSerial = -1;
    // The offset probe's beep finder (callback thread; only with a probe).
    CBeepOnset m_beepOnset{/*loud=*/4000, /*quietFrames=*/8000};

    // Visualisation samples (mono), written by the callback.
    static constexpr int kSampleRing = 8 * 65536;
    std::mutex m_visLock;
    std::unique_ptr<int16_t[]> m_pSamples;  // guarded by m_visLock
    int m_nSampleIndex = 0;                 // guarded by m_visLock

    // UI thread.
    double m_dLastVisTime = 0;
    double m_dPresentLead = 0;  // seconds
    // Written by the refresh, read by refresh_timer: its next wait.
    std::atomic<int> m_nNextTickUs{10000};
    double m_dLastStatus = 0;
    uint64_t m_ullLateDrops = 0;
    std::atomic<uint64_t> m_ullEarlyDrops{0};
    std::atomic<uint64_t> m_ullBadSubtitles{0};  // dropped: undecodable or undrawable
    bool m_bProbeDecoded = false;  // video decoder thread
};

}  // namespace kvplayer

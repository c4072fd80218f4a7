#pragma once
// CKvMediaPlayer: the media player that plays what controllers push (video,
// music, pictures), as the renderer event handling's IKvPlayer.
//
// One player runs at a time. PlayerOpenUrl starts a playback session whose
// read thread opens the URL (network protocols only; anything else ends the
// player at once with "STOPPED" and one log line); its window (full screen
// on the desktop by default, titled "Brisval投屏", with the caption in its
// top-left corner) opens on the UI thread as soon as the URL answers, and
// the player reports "PLAYING" once its streams are open. The window shows
// the pictures (bitmap subtitles over them), or a spectrum of the sound for
// music; a picture stays until
// the player is stopped. The player ends on
// PlayerStop, on q or Esc or closing the window, at the end of the media,
// or when the URL cannot be played; every end reports "STOPPED" and closes
// the window.
//
// Keys in the window: q/Esc end, p/space pause, m mute, 9 and keypad / volume
// down, 0 and keypad * volume up, f full screen, s one picture on then paused,
// w video/waveform/spectrum in turn, a next sound track, v next video track,
// t next subtitle track (after the last: none), c next video, sound and
// subtitle track all at once, Left/Right -/+10 s,
// Down/Up -/+60 s, Page Down/Page Up the previous/next chapter (-/+600 s
// with at most one chapter); right mouse button seeks to
// that fraction of the duration; a double click toggles full screen.
//
// Reports go to IKvPlayerReports (the renderer's state variables unless a
// test hands in its own).
//
// Threads: Create and Destroy on the UI thread (CUiLoop), which also draws
// the window (made once and hidden between players). The IKvPlayer calls come
// from any thread; PlayerStop blocks until the player has ended. The loop
// must outlive the player.
//
// The audio device: SDL's default output, or the device named by the
// environment variable KV_PLAYER_AUDIO_DEVICE.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "KvPlayer.h"
#include "KvPlayerReports.h"
#include "UiLoop.h"

class CKvMediaPlayer final : public IKvPlayer {
public:
    struct Options {
        std::string audioDevice;              // empty: KV_PLAYER_AUDIO_DEVICE, else the default
        IKvPlayerReports* reports = nullptr;  // null: the renderer's state variables
    };
    // Start-up figures of the last player, in microseconds from PlayerOpenUrl;
    // -1 until reached.
    struct StartFigures {
        int64_t playingUs = -1;
        int64_t firstPictureUs = -1;
    };

    CKvMediaPlayer();
    ~CKvMediaPlayer() override;
    CKvMediaPlayer(const CKvMediaPlayer&) = delete;
    CKvMediaPlayer& operator=(const CKvMediaPlayer&) = delete;

    // UI thread, after loop.Init. Makes the player window (hidden until a
    // player shows something) and claims a wake slot of the loop. false when
    // SDL's audio cannot start, the loop has no wake slot left or the window
    // cannot be made (logged).
    bool Create(CUiLoop& loop, Options options);
    // UI thread: ends a running player and frees the window.
    void Destroy();

    StartFigures LastStartFigures() const;

    bool HasCurrentPlayer() const override;
    bool IsPaused() const override;
    bool IsRunning() const override;
    void PlayerOpenUrl(std::string_view url) override;
    void PlayerStop() override;
    void PlayerTogglePause() override;
    void PlayerSeekSeconds(int64_t seconds) override;
    void PlayerToggleMute() override;
    void PlayerReportMute() override;
    void PlayerSetVolume(int percent) override;
    void PlayerReportVolume() override;

private:
    class Impl;
    std::shared_ptr<Impl> m_pImpl;
};

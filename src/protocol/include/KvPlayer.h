#pragma once
// IKvPlayer: what the renderer event handling asks of the media player that
// plays pushed URLs and pictures.
//
// The player reports its own state into the renderer's state variables
// (`Mute`, `Volume`, the transport state); the calls here only ask. Every
// call may come from any renderer worker thread; an implementation guards
// its own state.
#include <cstdint>
#include <string_view>

class IKvPlayer {
public:
    virtual ~IKvPlayer() = default;

    // A player window exists (`CurrentPlayer` is set).
    virtual bool HasCurrentPlayer() const = 0;
    // The current player is paused. false without a current player.
    virtual bool IsPaused() const = 0;
    // A player thread is starting or running (`PlayerStopped` is 0).
    virtual bool IsRunning() const = 0;

    // Starts a player thread for `url`.
    virtual void PlayerOpenUrl(std::string_view url) = 0;
    // Ends the running player; returns once it has ended.
    virtual void PlayerStop() = 0;
    virtual void PlayerTogglePause() = 0;
    // Seeks to an absolute position.
    virtual void PlayerSeekSeconds(int64_t seconds) = 0;
    // Flips the mute flag and reports `Mute`.
    virtual void PlayerToggleMute() = 0;
    // Reports `Mute`.
    virtual void PlayerReportMute() = 0;
    // Sets the volume in percent.
    virtual void PlayerSetVolume(int percent) = 0;
    // Reports `Volume` in percent.
    virtual void PlayerReportVolume() = 0;
};

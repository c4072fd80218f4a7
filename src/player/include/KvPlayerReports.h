#pragma once
// IKvPlayerReports: where the media player writes what controllers read.
// The production sink (KvRendererPlayerReports) writes the renderer's state
// variables; tests record the calls.
//
// Calls come from the player's threads and the renderer's worker threads;
// an implementation must be thread-safe.
class IKvPlayerReports {
public:
    virtual ~IKvPlayerReports() = default;
    // `TransportState` with its `LastChange` event: "PLAYING",
    // "PAUSED_PLAYBACK", "STOPPED".
    virtual void TransportState(const char* state) = 0;
    // `RelativeTimePosition` and `CurrentTrackDuration` ("hh:mm:ss"),
    // stored without an event.
    virtual void Position(const char* position, const char* duration) = 0;
    // `Mute` ("0" or "1"), stored without an event.
    virtual void Mute(int muted) = 0;
    // `Volume` in percent, stored without an event.
    virtual void Volume(int percent) = 0;
};

// The renderer's state table (qirarender.h). A process-wide object.
IKvPlayerReports& KvRendererPlayerReports();

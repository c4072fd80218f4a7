#pragma once
// CAvProbe: the player's audio/video offset and start-up measurement, off
// unless the environment variable KV_PLAYER_AV_PROBE names a file.
//
// When on, the player writes one line per event to that file:
//   flash <us> <pts>   a bright picture (mean luma above half scale after a
//                      dark one) has been presented: SDL_RenderPresent
//                      returned at <us>; <pts> is the picture's time
//   beep <us> <pts>    the first loud sample after a quiet stretch is due at
//                      the device at <us>: the audio callback's time plus
//                      the device latency the audio clock already counts;
//                      <pts> is the sample's time in the media
//   early-drop, late-drop <us> <pts>   a picture dropped by the decoder
//                      (late against the audio clock) or by the refresh
//                      (the next one was due already)
//   push, input-open, stream-info, streams-open, playing, first-decoded,
//   window-shown, first-picture <us> <pts>   the steps of a player's
//                      start: the push, the input opened, its stream
//                      information found, the decoders and the audio device
//                      opened, "PLAYING" reported, the first picture out of
//                      the decoder (its pts), the window shown, the first
//                      picture presented
// Times are microseconds of the player's clock (the monotonic clock handed
// to the session). A test clip with a flash and a beep at the same instants
// then gives the offset of each pair: flash time minus beep time.
//
// Costs nothing when off: callers test Enabled() (a pointer test) first.
// Any thread may write; lines are written under a lock, rarely (one per
// flash and beep).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace kvplayer {

class CAvProbe {
public:
    // Null when the variable is unset or the file cannot be opened (logged).
    static std::shared_ptr<CAvProbe> FromEnvironment();
    explicit CAvProbe(std::FILE* file) : m_pFile(file) {}
    ~CAvProbe();
    CAvProbe(const CAvProbe&) = delete;
    CAvProbe& operator=(const CAvProbe&) = delete;

    void Note(const char* what, int64_t us, double pts);

private:
    std::mutex m_lock;
    std::FILE* m_pFile;  // guarded by m_lock
};

// Mean of the 8-bit samples of a plane at a 32 x 32 grid of points: enough
// to tell a flash from a dark picture without touching every pixel.
int KvPlaneMean(const uint8_t* plane, int linesize, int width, int height);

// Finds the onset of a loud stretch in 16-bit interleaved samples (channel 0
// is looked at): the first sample whose magnitude reaches `loud` after at
// least `quietFrames` quiet ones. Keeps the quiet count across calls.
class CBeepOnset {
public:
    CBeepOnset(int loud, int quietFrames) : m_nLoud(loud), m_nQuietNeeded(quietFrames) {}
    // The sample frame of the onset within `frames`, or -1.
    int Find(const int16_t* samples, int frames, int channels);

private:
    int m_nLoud;
    int m_nQuietNeeded;
    int m_nQuiet = 0;
};

}  // namespace kvplayer

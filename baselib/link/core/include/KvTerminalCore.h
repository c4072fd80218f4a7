#pragma once
// Pure video awareness of the terminal: the key-frame test of a frame, the
// picture size from a sequence parameter set, and the rule that marks a
// frame as damaged.
#include <cstdint>
#include <span>

struct KvPictureSize {
    int width = 0;
    int height = 0;
    bool Known() const { return width != 0 && height != 0; }
};

// Largest picture side the parser accepts, in pixels; a set that codes a
// larger one is taken as malformed.
constexpr int KV_TERM_MAX_PICTURE_SIDE = 16384;

// The displayed size from a sequence parameter set, read from its NAL header
// byte on, as a decoder shows it: emulation-prevention bytes (00 00 03) are
// skipped, the high-profile fields (chroma format, bit depths, scaling
// lists) are read past, field coding doubles the coded height and the frame
// cropping is taken off in the crop units of the chroma format. false, with
// `size` untouched, when the bytes run out, a field is out of its range or
// the size is not sensible; nothing past the end of `nal` is read.
bool KvTerm_ParseSpsSize(std::span<const uint8_t> nal, KvPictureSize* size);

// Key test of a frame (Annex B, 3- or 4-byte start code at its start): a key
// frame has a sequence parameter set or an IDR slice before its first
// non-IDR slice; access unit delimiters, SEI and other non-slice units in
// front are skipped (a frame of parameter sets only counts as key too). When
// the frame carries a sequence parameter set before its first slice and
// `size` is not yet known, the size is parsed into it. `disposable`, when
// given, tells whether no other picture refers to this one.
bool KvTerm_IsKeyFrame(std::span<const uint8_t> frame, KvPictureSize* size, bool* disposable = nullptr);

// A frame is damaged (not to be trusted for decoding on its own) when pieces
// of it were missing, or when frames before it were missing and it is not a
// key frame.
inline bool KvTerm_IsDamaged(bool intact, bool gap, bool key) { return !intact || (gap && !key); }

// Catching up when the receiver is slower than the stream. The output thread
// hands each frame on at its due time; when decoding or drawing cannot keep
// up, frames leave later and later and the picture falls behind live. The
// rule, per frame, from how far behind its due time it leaves:
//   - more than kDropDisposableMs behind: a picture that no other refers to
//     is not decoded (it costs nothing to the pictures after it);
//   - more than kSkipToKeyMs behind: nothing is decoded until a key frame,
//     which the caller asks the sender for; a key frame ends the skip once
//     the frames have caught up to within kSkipToKeyMs again.
// Dropping costs a copy, not a decode, so the backlog drains at once and the
// picture is never more than about kSkipToKeyMs plus a key frame's round trip
// behind live.
enum class KvCatchUpAction {
    Pass,            // decode it
    DropDisposable,  // leave it undecoded: nothing refers to it
    DropToKey,       // leave it undecoded: skipping to the next key frame
};

class KvCatchUp {
public:
    static constexpr uint32_t kDropDisposableMs = 100;
    static constexpr uint32_t kSkipToKeyMs = 250;

    // `key`: decoding can start at this frame; `disposable`: no other picture
    // refers to it.
    KvCatchUpAction Decide(uint32_t behindMs, bool key, bool disposable);
    bool Skipping() const { return m_bSkipping; }
    // A new stream: no skip in progress.
    void Reset() { m_bSkipping = false; }

private:
    bool m_bSkipping = false;
};

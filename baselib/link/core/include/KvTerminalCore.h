#pragma once
// Pure video awareness of the terminal: the key-frame test on a frame's first
// NAL unit, the picture size from a sequence parameter set, and the rule that
// marks a frame as damaged.
#include <cstdint>
#include <span>

struct KvPictureSize {
    int width = 0;
    int height = 0;
    bool Known() const { return width != 0 && height != 0; }
};

// Size from a sequence parameter set, read from its NAL header byte on
// (no emulation-prevention removal, no cropping): width = (w1 + 1) * 16,
// height = (h1 + 1) * 16. false when the bytes run out or a code is malformed.
bool KvTerm_ParseSpsSize(std::span<const uint8_t> nal, KvPictureSize* size);

// Key test of a frame (Annex B, 3- or 4-byte start code): true for an IDR
// slice (5), a sequence parameter set (7) or a picture parameter set (8).
// When the first NAL unit is a sequence parameter set and `size` is not yet
// known, the size is parsed into it.
bool KvTerm_IsKeyFrame(std::span<const uint8_t> frame, KvPictureSize* size);

// A frame is damaged (not to be trusted for decoding on its own) when pieces
// of it were missing, or when frames before it were missing and it is not a
// key frame.
inline bool KvTerm_IsDamaged(bool intact, bool gap, bool key) { return !intact || (gap && !key); }

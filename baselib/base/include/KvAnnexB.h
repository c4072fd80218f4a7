#pragma once
// A look at the start of an H.264 access unit in Annex B form (NAL units
// behind 00 00 01 or 00 00 00 01 start codes) that the receive link and the
// recorder share: is the unit a point to start decoding at, which slice does
// it carry first, and where is its sequence parameter set.
//
// The walk goes NAL unit by NAL unit and stops at the first coded slice, so
// it only reads the small units in front of the picture data (access unit
// delimiter, SEI, parameter sets): a few byte compares per NAL unit byte
// there and none in the slices. Every read is bounded by the unit.
#include <cstddef>
#include <cstdint>
#include <span>

// NAL unit types the walk tells apart.
constexpr int KV_NAL_SLICE = 1;       // coded slice of a non-IDR picture
constexpr int KV_NAL_SLICE_DPC = 4;   // data partitions A, B, C are types 2..4
constexpr int KV_NAL_IDR = 5;         // coded slice of an IDR picture
constexpr int KV_NAL_SEI = 6;
constexpr int KV_NAL_SPS = 7;
constexpr int KV_NAL_PPS = 8;
constexpr int KV_NAL_AUD = 9;

struct KvAnnexBStart {
    bool startCode = false;   // the unit begins with a start code
    bool sps = false;         // a sequence parameter set comes before the first slice
    bool pps = false;         // a picture parameter set comes before the first slice
    int firstSlice = 0;       // type of the first coded slice (1..5); 0 when the unit has none
    // nal_ref_idc of the first coded slice: 0 when no other picture refers
    // to this one (every slice of a picture carries the same one).
    int firstSliceRefIdc = 0;
    // The first sequence parameter set in front of the first slice, from its
    // NAL header byte to the next start code; empty without one.
    std::span<const uint8_t> spsNal;

    bool Idr() const { return firstSlice == KV_NAL_IDR; }
    // Decoding can start here: an SPS or an IDR slice before the first
    // non-IDR slice. A unit that holds parameter sets only (no slice at all)
    // counts too: it is what a decoder needs before the IDR that follows.
    bool Key() const { return sps || Idr() || (firstSlice == 0 && pps); }
    // A picture nothing else refers to: it can be left undecoded without
    // harm to the pictures after it.
    bool Disposable() const { return firstSlice != 0 && firstSliceRefIdc == 0 && !Key(); }
};

// Walks `unit` from its first NAL unit to its first coded slice.
KvAnnexBStart KvAnnexB_ScanStart(std::span<const uint8_t> unit);

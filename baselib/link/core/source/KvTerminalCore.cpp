#include "KvTerminalCore.h"

#include "KvAnnexB.h"

namespace {

// Reads the bits of a NAL unit's payload most significant first, dropping
// the emulation-prevention byte of every 00 00 03 on the way. Reading past
// the end, or a malformed code, sets `bad`; from then on every read gives 0.
class RbspReader {
public:
    explicit RbspReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    uint32_t Bit() {
        if (m_bBad) return 0;
        if (m_nBitsLeft == 0 && !LoadByte()) return 0;
        --m_nBitsLeft;
        return (m_cur >> m_nBitsLeft) & 1u;
    }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | Bit();
        return v;
    }
    // Unsigned Exp-Golomb. More than 31 leading zeros cannot code a 32-bit
    // value: malformed.
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (m_bBad || ++zeros > 31) {
                m_bBad = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Ue that must lie in [0, max]; otherwise the set is malformed.
    uint32_t UeMax(uint32_t max) {
        const uint32_t v = Ue();
        if (v > max) m_bBad = true;
        return v;
    }
    void Fail() { m_bBad = true; }
    bool Bad() const { return m_bBad; }

private:
    bool LoadByte() {
        while (m_next < m_bytes.size()) {
            const uint8_t b = m_bytes[m_next++];
            if (m_nZeros >= 2 && b == 3) {  // emulation prevention: not payload
                m_nZeros = 0;
                continue;
            }
            m_nZeros = b == 0 ? m_nZeros + 1 : 0;
            m_cur = b;
            m_nBitsLeft = 8;
            return true;
        }
        m_bBad = true;
        return false;
    }

    std::span<const uint8_t> m_bytes;
    size_t m_next = 0;     // next byte to load
    int m_nZeros = 0;      // zero bytes in a row just loaded
    uint8_t m_cur = 0;
    int m_nBitsLeft = 0;   // unread bits of m_cur
    bool m_bBad = false;
};

// Profiles whose sequence parameter set carries the chroma format, the bit
// depths and the scaling matrices (144 is the withdrawn High 4:4:4).
bool HasChromaFields(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: case 144:
            return true;
        default:
            return false;
    }
}

// Reads past one scaling list of `count` entries.
void SkipScalingList(RbspReader& r, int count) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < count && !r.Bad(); ++j) {
        if (next != 0) {
            const int32_t delta = r.Se();
            if (delta < -128 || delta > 127) {
                r.Fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

}  // namespace

//   NAL header (8) | profile_idc (8) | constraint flags (8) | level_idc (8) |
//   seq_parameter_set_id ue | [chroma_format_idc ue | [separate_colour_plane 1] |
//   bit_depth_luma ue | bit_depth_chroma ue | transform_bypass 1 | scaling matrix 1 [lists]] |
//   log2_max_frame_num ue | pic_order_cnt_type ue [fields of type 0 or 1] |
//   max_num_ref_frames ue | gaps_allowed 1 | width_in_mbs-1 ue | height_in_map_units-1 ue |
//   frame_mbs_only 1 | [mb_adaptive_frame_field 1] | direct_8x8_inference 1 |
//   frame_cropping 1 | [left ue | right ue | top ue | bottom ue] | VUI ...
bool KvTerm_ParseSpsSize(std::span<const uint8_t> nal, KvPictureSize* size) {
    if (!size || nal.size() < 4 || (nal[0] & 0x1F) != 7) return false;
    RbspReader r(nal);
    r.Bits(8);  // NAL header
    const uint32_t profile = r.Bits(8);
    r.Bits(16);  // constraint flags, level_idc
    r.UeMax(31);  // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaFields(profile)) {
        chromaFormat = r.UeMax(3);
        if (chromaFormat == 3) separatePlanes = r.Bit() != 0;
        r.UeMax(6);  // bit_depth_luma_minus8
        r.UeMax(6);  // bit_depth_chroma_minus8
        r.Bit();     // qpprime_y_zero_transform_bypass_flag
        if (r.Bit()) {  // seq_scaling_matrix_present_flag
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.Bad(); ++i)
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.UeMax(12);  // log2_max_frame_num_minus4
    const uint32_t pocType = r.UeMax(2);
    if (pocType == 0) {
        r.UeMax(12);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.Bit();  // delta_pic_order_always_zero_flag
        r.Se();   // offset_for_non_ref_pic
        r.Se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = r.UeMax(255);
        for (uint32_t k = 0; k < cycle && !r.Bad(); ++k) r.Se();
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs = uint64_t{r.Ue()} + 1;
    const uint64_t heightMapUnits = uint64_t{r.Ue()} + 1;
    const bool frameMbsOnly = r.Bit() != 0;
    if (!frameMbsOnly) r.Bit();  // mb_adaptive_frame_field_flag
    r.Bit();                     // direct_8x8_inference_flag
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bit()) {  // frame_cropping_flag
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    if (r.Bad()) return false;

    const uint64_t codedWidth = widthMbs * 16;
    const uint64_t codedHeight = heightMapUnits * 16 * (frameMbsOnly ? 1 : 2);
    // Crop offsets count in chroma samples (and in field lines when the
    // frame is coded as fields); a monochrome or separately coded 4:4:4
    // picture counts in luma samples.
    const uint32_t chromaArrayType = separatePlanes ? 0 : chromaFormat;
    uint64_t cropUnitX = 1;
    uint64_t cropUnitY = frameMbsOnly ? 1 : 2;
    if (chromaArrayType != 0) {
        const uint64_t subWidth = chromaArrayType == 3 ? 1 : 2;
        const uint64_t subHeight = chromaArrayType == 1 ? 2 : 1;
        cropUnitX = subWidth;
        cropUnitY = subHeight * (frameMbsOnly ? 1 : 2);
    }
    const uint64_t cropX = cropUnitX * (cropLeft + cropRight);
    const uint64_t cropY = cropUnitY * (cropTop + cropBottom);
    if (codedWidth > KV_TERM_MAX_PICTURE_SIDE || codedHeight > KV_TERM_MAX_PICTURE_SIDE || cropX >= codedWidth ||
        cropY >= codedHeight)
        return false;
    size->width = static_cast<int>(codedWidth - cropX);
    size->height = static_cast<int>(codedHeight - cropY);
    return true;
}

bool KvTerm_IsKeyFrame(std::span<const uint8_t> frame, KvPictureSize* size, bool* disposable) {
    if (disposable) *disposable = false;
    if (frame.size() <= 5) return false;
    const KvAnnexBStart start = KvAnnexB_ScanStart(frame);
    if (disposable) *disposable = start.Disposable();
    if (!start.Key()) return false;
    if (start.sps && size && !size->Known()) {
        KvPictureSize parsed;
        if (KvTerm_ParseSpsSize(start.spsNal, &parsed)) *size = parsed;
    }
    return true;
}

KvCatchUpAction KvCatchUp::Decide(uint32_t behindMs, bool key, bool disposable) {
    if (m_bSkipping) {
        if (key && behindMs <= kSkipToKeyMs) {
            m_bSkipping = false;
            return KvCatchUpAction::Pass;
        }
        return KvCatchUpAction::DropToKey;
    }
    if (behindMs > kSkipToKeyMs && !key) {
        m_bSkipping = true;
        return KvCatchUpAction::DropToKey;
    }
    if (behindMs > kDropDisposableMs && disposable) return KvCatchUpAction::DropDisposable;
    return KvCatchUpAction::Pass;
}

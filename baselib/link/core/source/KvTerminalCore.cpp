#include "KvTerminalCore.h"

namespace {

// Reads bits most significant first; reading past the end sets `overrun`.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    uint32_t Bit() {
        if (m_pos >= m_bytes.size() * 8) {
            m_overrun = true;
            return 0;
        }
        const uint32_t b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1u;
        ++m_pos;
        return b;
    }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 1) | Bit();
        return v;
    }
    void Skip(size_t n) {
        m_pos += n;
        if (m_pos > m_bytes.size() * 8) m_overrun = true;
    }
    // Unsigned Exp-Golomb. Codes longer than 32 bits are malformed.
    uint32_t Ue() {
        int zeros = 0;
        while (!m_overrun && Bit() == 0) {
            if (++zeros > 31) {
                m_overrun = true;
                return 0;
            }
        }
        if (m_overrun) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    bool Overrun() const { return m_overrun; }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_overrun = false;
};

}  // namespace

bool KvTerm_ParseSpsSize(std::span<const uint8_t> nal, KvPictureSize* size) {
    if (nal.size() < 4) return false;
    BitReader br(nal);
    const uint32_t profile = nal[1];
    br.Skip(32);  // NAL header, profile_idc, constraint flags, level_idc
    br.Ue();      // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        if (br.Ue() == 3) br.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
        br.Ue();                       // bit_depth_luma_minus8
        br.Ue();                       // bit_depth_chroma_minus8
        br.Skip(1);                    // qpprime_y_zero_transform_bypass_flag
        if (br.Bit()) br.Skip(8);      // seq_scaling_matrix_present_flag
    }
    br.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = br.Ue();
    if (pocType == 0) {
        br.Ue();
    } else if (pocType == 1) {
        br.Skip(1);
        br.Se();
        br.Se();
        const uint32_t n = br.Ue();
        for (uint32_t k = 0; k < n && !br.Overrun(); ++k) br.Se();
    }
    br.Ue();  // max_num_ref_frames
    br.Skip(1);
    const uint32_t w1 = br.Ue();
    const uint32_t h1 = br.Ue();
    if (br.Overrun()) return false;
    size->width = static_cast<int>((uint64_t{w1} + 1) * 16);
    size->height = static_cast<int>((uint64_t{h1} + 1) * 16);
    return true;
}

bool KvTerm_IsKeyFrame(std::span<const uint8_t> frame, KvPictureSize* size) {
    if (frame.size() <= 5) return false;
    size_t nalStart;
    if (frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1)
        nalStart = 4;
    else if (frame[0] == 0 && frame[1] == 0 && frame[2] == 1)
        nalStart = 3;
    else
        return false;
    const int type = frame[nalStart] & 0x1f;
    if (type == 5 || type == 8) return true;
    if (type != 7) return false;
    if (size && !size->Known()) {
        KvPictureSize parsed;
        if (KvTerm_ParseSpsSize(frame.subspan(nalStart), &parsed)) *size = parsed;
    }
    return true;
}

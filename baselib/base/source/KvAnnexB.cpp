#include "KvAnnexB.h"

namespace {

// Position of the NAL header byte after the next start code at or after
// `from`, or the unit's size when there is none. *codeAt receives where that
// start code's 00 00 01 begins.
size_t NextNal(std::span<const uint8_t> s, size_t from, size_t* codeAt) {
    const size_t n = s.size();
    size_t i = from;
    while (i + 2 < n) {
        // The third byte decides how far to move: above 1 no start code can
        // begin at i, i + 1 or i + 2.
        const uint8_t c = s[i + 2];
        if (c > 1) {
            i += 3;
        } else if (c == 1 && s[i] == 0 && s[i + 1] == 0) {
            *codeAt = i;
            return i + 3;
        } else {
            ++i;
        }
    }
    *codeAt = n;
    return n;
}

}  // namespace

KvAnnexBStart KvAnnexB_ScanStart(std::span<const uint8_t> unit) {
    KvAnnexBStart r;
    size_t header;
    if (unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1)
        header = 4;
    else if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1)
        header = 3;
    else
        return r;
    r.startCode = true;
    while (header < unit.size()) {
        const int type = unit[header] & 0x1F;
        if ((type >= KV_NAL_SLICE && type <= KV_NAL_SLICE_DPC) || type == KV_NAL_IDR) {
            r.firstSlice = type;
            r.firstSliceRefIdc = (unit[header] >> 5) & 0x3;
            break;
        }
        size_t codeAt = 0;
        const size_t next = NextNal(unit, header + 1, &codeAt);
        if (type == KV_NAL_SPS && !r.sps) {
            // Zero bytes before the next start code (a 4-byte start code or
            // trailing zeros) are not part of the set.
            size_t end = codeAt;
            while (end > header + 1 && unit[end - 1] == 0) --end;
            r.spsNal = unit.subspan(header, end - header);
            r.sps = true;
        } else if (type == KV_NAL_PPS) {
            r.pps = true;
        }
        header = next;
    }
    return r;
}

// The terminal's look at received video frames: the key-frame test (NAL walk
// up to the first slice) and the sequence parameter set size parser, on
// arbitrary bytes, both as a whole frame and as a bare set.
#include <cstddef>
#include <cstdint>
#include <span>

#include "KvAnnexB.h"
#include "KvTerminalCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    KvPictureSize size1;
    KvTerm_IsKeyFrame(bytes, &size1);
    const KvAnnexBStart start = KvAnnexB_ScanStart(bytes);
    if (!start.spsNal.empty() && (start.spsNal.data() < data || start.spsNal.data() + start.spsNal.size() > data + size))
        __builtin_trap();  // the set must lie inside the frame
    KvPictureSize size2;
    if (KvTerm_ParseSpsSize(bytes, &size2) &&
        (size2.width <= 0 || size2.height <= 0 || size2.width > KV_TERM_MAX_PICTURE_SIDE ||
         size2.height > KV_TERM_MAX_PICTURE_SIDE))
        __builtin_trap();
    return 0;
}

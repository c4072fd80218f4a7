/*
 * Builds parity packets for a group of data packets with a Vandermonde erasure code. An encoder
 * pairs a code object, whose matrix is reset to the group's sizes on each encode, with a pool of
 * parity buffers. Set the redundancy percentage with vandermondeenc_setparam before encoding,
 * because a zero redundancy is refused. vandermonde_encode takes parity buffers from the pool,
 * sets the code to k data and m parity rows, and writes every parity payload in one pass over the
 * data.
 */
#include "KvVanderEnc.h"

#include <atomic>
#include <new>

#include "KvLog.h"
#include "KvPacketBufman.h"

namespace {
// Gives each encoder a distinct id for its log lines; relaxed ordering is enough because only
// uniqueness matters.
std::atomic<int> g_nextEncId{0};
}

VanderEnc* VanderEnc_CreateNew() {
    auto* enc = new (std::nothrow) VanderEnc;
    if (!enc) {
        KVLOG_ERROR("calloc failed in VanderEnc_CreateNew!");
        return nullptr;
    }
    enc->pEncHdl = vander_monde_new();
    if (!enc->pEncHdl) {
        KVLOG_ERROR("vander_monde_new failed in VanderEnc_CreateNew!");
        delete enc;
        return nullptr;
    }
    // If the pool cannot be made, the code object made above is freed as well, so a null return
    // leaves nothing allocated.
    enc->ptParityPool = PacketBufMan_CreateNew(VANDER_PARITY_BUFFERS, "VanderEnc");
    if (!enc->ptParityPool) {
        KVLOG_ERROR("calloc failed in VanderEnc_CreateNew!");
        vander_monde_free(enc->pEncHdl);
        delete enc;
        return nullptr;
    }
    enc->nEncId = g_nextEncId.fetch_add(1, std::memory_order_relaxed);
    return enc;
}

// Accepts null.
void VanderEnc_Free(VanderEnc* enc) {
    if (!enc) return;
    vander_monde_free(enc->pEncHdl);
    PacketBufMan_Destroy(enc->ptParityPool);
    delete enc;
}

int vandermondeenc_setparam(VanderEnc* enc, const int* redundancy) {
    if (!enc) {
        KVLOG_ERROR("VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
        return -4002;
    }
    if (!redundancy) {
        KVLOG_ERROR("VanderMonde value is NULL  in  vandermondeenc_setparam!");
        return -4005;
    }
    // Redundancy is a percentage. Values under 10 select 30 and values above 100 are capped: 5
    // becomes 30, 150 becomes 100, and 45 stays 45.
    int value = *redundancy;
    if (value < 10) {
        value = 30;
    } else if (value > 100) {
        KVLOG_WARN("VanderMonde Set Fec Redundancy=%d oversize, Set as Max Fec Redundancy %d!", value, 100);
        value = 100;
    }
    enc->nRedundancy = value;
    return 0;
}

int vandermondeenc_getparam(VanderEnc* enc, int* redundancy) {
    if (!enc || !redundancy) {
        KVLOG_ERROR("VanderMonde value is NULL  in  vandermondeenc_getparam!");
        return -4005;
    }
    *redundancy = enc->nRedundancy;
    // The value is reported both through the pointer and as the return value.
    return enc->nRedundancy;
}

int vandermonde_parity_count(int k, int redundancy) {
    // Rounds k times the percentage to the nearest whole number, with at least 1. For example,
    // k=10 at 30 gives 300, so 3; k=5 at 30 gives 150, so 1 plus 1 for the half, which is 2; k=1
    // at 30 gives 0, raised to 1.
    const int product = k * redundancy;
    int m = product / 100 + (product % 100 >= 50 ? 1 : 0);
    return m < 1 ? 1 : m;
}

int vandermonde_encode(VanderEnc* enc, int k, int blockSize, int headerLen, const T_VanderPacket* data,
                       T_VanderPacket* parity, int* parityCount) {
    if (parityCount) *parityCount = 0;
    if (!enc || !data || !parity || !parityCount) {
        KVLOG_ERROR("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
        return -4005;
    }
    vander_monde* code = enc->pEncHdl;
    if (!code) {
        KVLOG_ERROR("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!");
        return -4003;
    }
    // A zero redundancy is refused before any buffer is taken.
    if (enc->nRedundancy == 0) return -4008;
    // The parity bytes follow the header inside the buffer's payload room.
    if (k < 1 || k > GF_SIZE || blockSize < 0 || headerLen < 0 ||
        blockSize + headerLen > static_cast<int>(KV_PACKET_CAPACITY)) {
        KVLOG_ERROR("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
        return -4005;
    }
    // DotProduct reads blockSize bytes from every data payload, so each one must be present.
    for (int j = 0; j < k; ++j) {
        if (!data[j].pData) {
            KVLOG_ERROR("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
            return -4005;
        }
    }

    // 1. Parity buffers.
    int m = vandermonde_parity_count(k, enc->nRedundancy);
    // Takes up to m buffers. A pool that runs short lowers m to what it gave, and only an empty
    // pool is an error. Each payload pointer skips headerLen bytes, and the capacity check above
    // keeps header plus block inside the buffer.
    int got = 0;
    for (; got < m; ++got) {
        PacketBuffer* buf = PacketBufMan_Get(enc->ptParityPool);
        if (!buf) break;
        parity[got].pBuf = buf;
        parity[got].pData = buf->Payload() + headerLen;
        parity[got].nLen = 0;
        parity[got].bPresent = 1;
    }
    if (got == 0) {
        KVLOG_ERROR("get buffer number=%d failed for Parity!", m);
        return -4006;
    }
    if (got < m) {
        KVLOG_ERROR("VanderMonde need buffer number=%d but get %d for Parity!", m, got);
        m = got;
    }

    // 2. Code matrix.
    const int lastK = code->nK;
    const int lastN = code->nN;
    // Unchanged sizes make this call return at once. On failure every taken buffer is released and
    // its slot cleared, so the caller is handed no parity.
    const int rc = vander_monde_set_param(code, k, k + m);
    if (rc != 0) {
        KVLOG_ERROR("vander_monde_encode EncID=%d Reset GF k=%d(last=%d), n=%d(last=%d) Error!", enc->nEncId, k,
                    lastK, k + m, lastN);
        for (int i = 0; i < m; ++i) {
            parity[i].pBuf->Release();
            parity[i] = T_VanderPacket{};
        }
        return rc;
    }

    // 3. Parity rows times the data, all m rows in one pass over the data.
    const uint8_t* in[GF_SIZE + 1];
    uint8_t* out[GF_SIZE + 1];
    for (int j = 0; j < k; ++j) in[j] = data[j].pData;
    for (int i = 0; i < m; ++i) {
        out[i] = parity[i].pData;
        parity[i].nLen = blockSize;
    }
    // The matrix is systematic: its first k rows are the identity, so the parity rows start at
    // offset k*k with a row stride of k. For example, with k=4 and m=2, rows 4 and 5 are used, and
    // each writes blockSize bytes into one parity payload.
    kv::gf::DotProduct(static_cast<size_t>(blockSize), k, m, code->aucMatrix + static_cast<size_t>(k) * k,
                       static_cast<size_t>(k), in, out);
    *parityCount = m;
    return 0;
}

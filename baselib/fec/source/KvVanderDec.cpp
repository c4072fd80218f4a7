#include "KvVanderDec.h"

#include <cstring>
#include <new>

#include "KvLog.h"

namespace {

constexpr size_t RoundUp64(size_t v) { return (v + 63) & ~static_cast<size_t>(63); }

}  // namespace

VanderDec* VanderDec_CreateNew() {
    auto* dec = new (std::nothrow) VanderDec;
    if (!dec) {
        KVLOG_ERROR("calloc failed in VanderDec_CreateNew!");
        return nullptr;
    }
    dec->pDecHdl = vander_monde_new();
    if (!dec->pDecHdl) {
        KVLOG_ERROR("vander_monde_new failed in VanderDec_CreateNew!");
        delete dec;
        return nullptr;
    }
    return dec;
}

void VanderDec_Free(VanderDec* dec) {
    if (!dec) return;
    vander_monde_free(dec->pDecHdl);
    delete dec;
}

int vandermondedec_setparam(VanderDec* dec) {
    if (!dec) {
        KVLOG_ERROR("VanderMonde value is NULL  in  vandermondedec_setparam!");
        return -3005;
    }
    return 0;
}

int vandermondedec_getparam(VanderDec* dec) {
    if (!dec) {
        KVLOG_ERROR("VanderMonde value is NULL  in  vandermondedec_getparam!");
        return -3005;
    }
    return 0;
}

// Decoding. Row i of the decoding matrix is row i of the code matrix when data
// packet i is present, else the row of the parity packet standing in for it.
// The present rows are unit rows, so the inverse differs from the identity
// only in the rows of the e missing packets. Those come from one Gauss-Jordan
// elimination of the e stand-in parity rows P (e x k) beside an e x e
// identity, pivoting on the columns of the missing packets: it leaves
// Binv * [P | I], where B is P restricted to the missing columns. For the
// rebuild of missing packet a, column i < k of that row is the coefficient of
// present data packet i, and column k + b the coefficient of the b-th stand-in
// parity packet (which takes the place of missing packet b among the inputs).
// Then all missing packets are rebuilt in one pass over the k inputs.
int vandermonde_decode(VanderDec* dec, T_VanderPacket* data, T_VanderPacket* parity, int k, int m, int blockSize) {
    if (!dec) {
        KVLOG_ERROR("VanderMonde vandermonde_decode error pVanderDec = NULL!");
        return -3002;
    }
    vander_monde* code = dec->pDecHdl;
    if (!code) {
        KVLOG_ERROR("pVanderDec->pDecHdl is NULL at  vandermonde_decode!");
        return -3003;
    }
    if (!data || !parity || blockSize < 0) {
        KVLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
        return -3005;
    }

    // 1. Choose a packet for every row: the present parity packets stand in,
    //    in order, for the missing data packets. The loss pattern is random,
    //    so the choice is made with selects rather than branches.
    const uint8_t* in[GF_SIZE + 2];  // per data index: the packet used as its row
    int missing[GF_SIZE + 2];        // data indexes without a packet
    int standIn[GF_SIZE + 2];        // per missing packet: the parity index used
    int e = 0;
    if (k >= 1 && k <= GF_SIZE + 1 && m >= 0 && m <= GF_SIZE + 1) {
        int spare[GF_SIZE + 2];  // present parity indexes, then a harmless index
        int p = 0;
        for (int j = 0; j < m; ++j) {
            spare[p] = j;
            p += parity[j].bPresent ? 1 : 0;
        }
        spare[p] = 0;
        for (int i = 0; i < k; ++i) {
            const T_VanderPacket& d = data[i];
            const int lost = d.bPresent ? 0 : 1;
            const int j = spare[e < p ? e : p];
            uint8_t* const own = d.pData;
            uint8_t* const sub = m > 0 ? parity[j].pData : nullptr;
            in[i] = lost ? sub : own;
            missing[e] = i;
            standIn[e] = j;
            e += lost;
        }
        if (e > p) return -3000;
        for (int i = 0; i < k; ++i) {
            T_VanderPacket& d = data[i];
            if (!in[i] || !d.pData) {
                KVLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
                return -3005;
            }
            if (d.bPresent && d.nLen < blockSize) {
                const int from = d.nLen > 0 ? d.nLen : 0;
                std::memset(d.pData + from, 0, static_cast<size_t>(blockSize - from));
            }
        }
    }

    // 2. The code matrix.
    const int lastK = code->nK;
    const int lastN = code->nN;
    if (vander_monde_set_param(code, k, k + m) != 0) {
        KVLOG_ERROR("vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k, lastK, k + m, lastN);
        return -3000;
    }
    if (e == 0) return 0;

    // 3. The decoding rows of the missing packets.
    const int n = k + m;
    const size_t stride = RoundUp64(static_cast<size_t>(k) + e);
    uint8_t* rows = code->pucAugmented.get();
    uint8_t pivotCols[GF_SIZE + 1];
    uint8_t* out[GF_SIZE + 1];
    for (int a = 0; a < e; ++a) {
        const int row = k + standIn[a];
        if (row >= n) {
            KVLOG_ERROR("build_decode_matrix: decode: invalid index %d (max %d)\n", row, n);
            return -3000;
        }
        const uint8_t* src = code->aucMatrix + static_cast<size_t>(row) * k;
        for (int c = 0; c < k; c += 32) std::memcpy(rows + a * stride + c, src + c, 32);
        pivotCols[a] = static_cast<uint8_t>(missing[a]);
        out[a] = data[missing[a]].pData;
    }
    if (kv::gf::ReduceRows(rows, e, stride, pivotCols, k) != 0) {
        KVLOG_ERROR("Vandermonde XXX pivot not found!!");
        return -3000;
    }
    for (int a = 0; a < e; ++a) {
        uint8_t* row = rows + a * stride;
        for (int b = 0; b < e; ++b) row[missing[b]] = row[k + b];
    }

    // 4. Rebuild.
    kv::gf::DotProduct(static_cast<size_t>(blockSize), k, e, rows, stride, in, out);
    return 0;
}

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
// The present rows are unit rows, so the inverse only differs from the
// identity in the rows of the e missing packets, and those follow from the
// e x e block B = (rows of the stand-in parity packets, columns of the missing
// packets): for missing packet a and input i,
//   D[a][i] = Binv[a][b]                          when i is the b-th missing packet,
//   D[a][i] = XOR_b Binv[a][b] * M[parity b][i]    when data packet i is present.
// B is inverted by Gauss-Jordan elimination with pivot search, then all
// missing packets are rebuilt in one pass over the k input packets.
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

    // 1. Choose a packet for every row.
    int rowOf[GF_SIZE + 1];    // per data index: code-matrix row used
    int missing[GF_SIZE + 1];  // data indexes without a packet
    int e = 0;
    if (k >= 1 && k <= GF_SIZE + 1 && m >= 0 && m <= GF_SIZE + 1) {
        int j = 0;
        for (int i = 0; i < k; ++i) {
            T_VanderPacket& d = data[i];
            if (d.bPresent) {
                if (!d.pData) {
                    KVLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
                    return -3005;
                }
                if (d.nLen < blockSize) {
                    const int from = d.nLen > 0 ? d.nLen : 0;
                    std::memset(d.pData + from, 0, static_cast<size_t>(blockSize - from));
                }
                rowOf[i] = i;
            } else {
                while (j < m && !parity[j].bPresent) ++j;
                if (j >= m) return -3000;
                if (!parity[j].pData || !d.pData) {
                    KVLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
                    return -3005;
                }
                rowOf[i] = k + j;
                ++j;
                missing[e++] = i;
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
    for (int a = 0; a < e; ++a) {
        if (rowOf[missing[a]] >= n) {
            KVLOG_ERROR("build_decode_matrix: decode: invalid index %d (max %d)\n", rowOf[missing[a]], n);
            return -3000;
        }
    }
    const size_t stride = RoundUp64(2 * static_cast<size_t>(e));
    uint8_t* aug = code->pucAugmented.get();
    for (int a = 0; a < e; ++a) {
        const uint8_t* row = code->aucMatrix + static_cast<size_t>(rowOf[missing[a]]) * k;
        uint8_t* b = aug + a * stride;
        for (int c = 0; c < e; ++c) b[c] = row[missing[c]];
    }
    if (vander_monde_invert(aug, e, stride) != 0) {
        KVLOG_ERROR("Vandermonde XXX pivot not found!!");
        return -3000;
    }
    const uint8_t* paritySrc[GF_SIZE + 1];
    uint8_t* coefRows[GF_SIZE + 1];
    uint8_t* coef = code->pucCoef.get();
    for (int a = 0; a < e; ++a) {
        paritySrc[a] = code->aucMatrix + static_cast<size_t>(rowOf[missing[a]]) * k;
        coefRows[a] = coef + static_cast<size_t>(a) * k;
    }
    kv::gf::DotProduct(static_cast<size_t>(k), e, e, aug + e, stride, paritySrc, coefRows);
    for (int a = 0; a < e; ++a)
        for (int b = 0; b < e; ++b) coefRows[a][missing[b]] = aug[a * stride + e + b];

    // 4. Rebuild.
    const uint8_t* in[GF_SIZE + 1];
    uint8_t* out[GF_SIZE + 1];
    for (int i = 0; i < k; ++i) in[i] = rowOf[i] < k ? data[i].pData : parity[rowOf[i] - k].pData;
    for (int a = 0; a < e; ++a) out[a] = data[missing[a]].pData;
    kv::gf::DotProduct(static_cast<size_t>(blockSize), k, e, coef, static_cast<size_t>(k), in, out);
    return 0;
}

/*
 * Builds and caches the k x n generator matrices of a systematic Vandermonde erasure code over the
 * kv::gf field. ComputeMatrix forms the top k rows of a Vandermonde matrix, inverts them, and
 * multiplies the remaining rows by that inverse, which yields an identity top with parity rows
 * below. vander_monde_set_param fills an object's matrix from one of three sources, tried in
 * order: the process-wide cache of (k, 2k) parity rows, the object's small memo of recently
 * computed sizes, or a fresh computation. vander_monde_new builds the shared cache on first use.
 */
#include "KvVanderMonde.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "KvLog.h"

// Parity rows of the cached sizes. The parity rows of (k, n) are the first
// n - k rows of those of (k, 2k) (row r of V does not depend on n), so one
// k x k block per cached k serves every n from k + 1 to 2k.
struct T_VanderCache {
    const uint8_t* apucRows[kVanderMaxK + 1] = {};  // per k: k x k parity rows, or none
    std::vector<uint8_t> aucStore;
};

namespace {

// Rounds up to a multiple of 64; for example, 20 becomes 64 and 80 becomes 128.
constexpr size_t kRoundUp64(size_t v) { return (v + 63) & ~static_cast<size_t>(63); }

// Heap scratch for one ComputeMatrix call: the augmented [V | I] rows and the lower Vandermonde
// rows.
struct Workspace {
    std::unique_ptr<uint8_t[]> aug;
    std::unique_ptr<uint8_t[]> bottom;
    bool Make() {
        aug.reset(new (std::nothrow) uint8_t[kVanderAugRows * kVanderAugStride]);
        bottom.reset(new (std::nothrow) uint8_t[VANDER_MATRIX_ROOM]);
        return aug && bottom;
    }
};

bool ValidParams(int k, int n) {
    // n may not exceed GF_SIZE + 1 rows, k must be below n so that at least one parity row exists,
    // and n*k must fit the matrix buffer.
    return k >= 1 && k <= GF_SIZE + 1 && n <= GF_SIZE + 1 && k < n && n * k <= VANDER_MATRIX_ROOM;
}

// The three steps, with caller-supplied scratch.
int ComputeMatrix(int k, int n, uint8_t* out, uint8_t* aug, uint8_t* bottom) {
    const kv::gf::FieldTables& f = kv::gf::Field();
    // Each augmented row holds k matrix bytes and k identity bytes, padded to a 64-byte stride;
    // k=10 gives 20 bytes in a 64-byte row.
    const size_t stride = kRoundUp64(2 * static_cast<size_t>(k));
    // Top k x k of V, with the identity beside it.
    for (int r = 0; r < k; ++r) {
        uint8_t* row = aug + r * stride;
        std::memset(row, 0, stride);
        for (int c = 0; c < k; ++c)
            row[c] = (r == 0) ? (c == 0 ? 1 : 0) : f.exp[vander_monde_modnn((r - 1) * c)];
        row[k + r] = 1;
    }
    // Inverts in place: on success, the right half of each row holds the inverse; a singular block
    // returns -1.
    if (vander_monde_invert(aug, k, stride) != 0) return -1;
    // Rows k..n-1 of V times the inverse.
    const int m = n - k;
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < k; ++c) bottom[r * k + c] = f.exp[vander_monde_modnn((k + r - 1) * c)];
    const uint8_t* inverseRows[kVanderMaxK];
    uint8_t* parityRows[GF_SIZE + 1];
    for (int j = 0; j < k; ++j) inverseRows[j] = aug + j * stride + k;
    for (int r = 0; r < m; ++r) parityRows[r] = out + static_cast<size_t>(k + r) * k;
    // Each parity row is the matching lower row times the inverse, k bytes long, stored after the
    // k x k top of out.
    kv::gf::DotProduct(static_cast<size_t>(k), k, m, bottom, static_cast<size_t>(k), inverseRows, parityRows);
    // The top rows times their own inverse give the identity, so it is written directly.
    std::memset(out, 0, static_cast<size_t>(k) * k);
    for (int i = 0; i < k; ++i) out[i * k + i] = 1;
    return 0;
}

const T_VanderCache* BuildCache() {
    auto* cache = new (std::nothrow) T_VanderCache;
    Workspace ws;
    if (!cache || !ws.Make()) {
        delete cache;
        return nullptr;
    }
    size_t total = 0;
    // The parity rows of (k, 2k) form a k x k block, so the store holds the sum of k*k over the
    // cached sizes, packed back to back.
    for (int k : kVanderCachedK) total += static_cast<size_t>(k) * k;
    cache->aucStore.resize(total);
    std::vector<uint8_t> full(static_cast<size_t>(2 * 32) * 32);
    size_t at = 0;
    for (int k : kVanderCachedK) {
        if (ComputeMatrix(k, 2 * k, full.data(), ws.aug.get(), ws.bottom.get()) != 0) {
            // One failed size discards the whole cache.
            delete cache;
            return nullptr;
        }
        // Keeps only the parity half, which starts after the identity block.
        std::memcpy(&cache->aucStore[at], full.data() + static_cast<size_t>(k) * k, static_cast<size_t>(k) * k);
        cache->apucRows[k] = &cache->aucStore[at];
        at += static_cast<size_t>(k) * k;
    }
    return cache;
}

const T_VanderCache* SharedCache() {
    // Built once, on the first call; C++ makes this initialisation thread-safe. A failed build
    // stays null, and every later init_vandermonde then fails.
    static const T_VanderCache* cache = BuildCache();
    return cache;
}

}  // namespace

int vander_monde_modnn(int x) {
    // Reduces x modulo GF_SIZE by subtracting GF_SIZE and folding the bits above GF_BITS back in,
    // repeating until x is below GF_SIZE.
    while (x >= GF_SIZE) {
        x -= GF_SIZE;
        x = (x & GF_SIZE) + (x >> GF_BITS);
    }
    return x;
}

int vander_monde_invert(uint8_t* aug, int n, size_t stride) { return kv::gf::InvertAugmented(aug, n, stride); }

int vander_monde_compute_matrix(int k, int n, uint8_t* out) {
    // Allocates its own scratch, so no code object is needed.
    if (!out || !ValidParams(k, n)) return -1;
    Workspace ws;
    if (!ws.Make()) return -1;
    return ComputeMatrix(k, n, out, ws.aug.get(), ws.bottom.get());
}

int init_vandermonde(vander_monde* code) {
    code->ptGf = &kv::gf::Field();
    code->ptCache = SharedCache();
    code->pucAugmented.reset(new (std::nothrow) uint8_t[kVanderAugRows * kVanderAugStride]);
    code->pucScratch.reset(new (std::nothrow) uint8_t[VANDER_MATRIX_ROOM]);
    code->pucCoef.reset(new (std::nothrow) uint8_t[VANDER_MATRIX_ROOM]);
    code->pucMemo.reset(new (std::nothrow) uint8_t[static_cast<size_t>(vander_monde::kMemoEntries) * VANDER_MATRIX_ROOM]);
    // A null shared cache also counts as failure; vander_monde_new then deletes the object.
    if (!code->ptCache || !code->pucAugmented || !code->pucScratch || !code->pucCoef || !code->pucMemo) {
        KVLOG_ERROR("calloc failed in init_vandermonde!");
        return -1;
    }
    return 0;
}

vander_monde* vander_monde_new() {
    auto* code = new (std::nothrow) vander_monde;
    if (!code) {
        KVLOG_ERROR("calloc failed in vander_monde_new!");
        return nullptr;
    }
    if (init_vandermonde(code) != 0) {
        delete code;
        return nullptr;
    }
    return code;
}

void vander_monde_free(vander_monde* code) {
    if (!code) {
        KVLOG_ERROR("vander_monde_free:bad parameters to fec_free\n");
        return;
    }
    delete code;
}

int vander_monde_set_param(vander_monde* code, int k, int n) {
    if (!code || !code->ptCache) return -1;
    // The same (k, n) keeps the current matrix, so repeated encodes with one group size skip all
    // matrix work.
    if (k == code->nK && n == code->nN) return 0;
    if (!ValidParams(k, n)) {
        KVLOG_ERROR("vander_monde_set_param:Invalid parameters k %d n %d GF_SIZE %d\n", k, n, GF_SIZE);
        return -2;
    }
    // The matrix is rewritten in place: until it is complete the object has none.
    code->nK = 0;
    code->nN = 0;
    // The shared cache can serve any n up to 2k. Sizes that were never cached leave apucRows[k]
    // null and fall through to the memo.
    const uint8_t* cached = (k <= kVanderMaxK && n <= 2 * k) ? code->ptCache->apucRows[k] : nullptr;
    int memo = -1;
    if (!cached) {
        for (int i = 0; i < vander_monde::kMemoEntries; ++i) {
            // A memo entry made for a larger n also serves, by the same prefix rule. An entry (20,
            // 30) serves (20, 25) by copying 5 x 20 = 100 bytes.
            if (code->anMemoK[i] == k && code->anMemoN[i] >= n) {
                memo = i;
                cached = code->pucMemo.get() + static_cast<size_t>(i) * VANDER_MATRIX_ROOM;
                break;
            }
        }
    }
    // That is n - k parity rows of k bytes each.
    const size_t parityBytes = static_cast<size_t>(n - k) * k;
    if (cached) {
        std::memset(code->aucMatrix, 0, static_cast<size_t>(k) * k);
        for (int i = 0; i < k; ++i) code->aucMatrix[i * k + i] = 1;
        std::memcpy(code->aucMatrix + static_cast<size_t>(k) * k, cached, parityBytes);
        // Only memo hits refresh an entry's age; cache hits touch no memo entry.
        if (memo >= 0) code->auMemoUse[memo] = ++code->uMemoClock;
    } else if (ComputeMatrix(k, n, code->aucMatrix, code->pucAugmented.get(), code->pucScratch.get()) != 0) {
        return -3;
    } else {
        // Keep the rows: in the entry of the same k (made for a smaller n),
        // else in the least recently used one (an empty one has never been).
        int slot = -1;
        for (int i = 0; i < vander_monde::kMemoEntries && slot < 0; ++i)
            if (code->anMemoK[i] == k) slot = i;
        if (slot < 0) {
            slot = 0;
            for (int i = 1; i < vander_monde::kMemoEntries; ++i)
                if (code->auMemoUse[i] < code->auMemoUse[slot]) slot = i;
        }
        std::memcpy(code->pucMemo.get() + static_cast<size_t>(slot) * VANDER_MATRIX_ROOM,
                    code->aucMatrix + static_cast<size_t>(k) * k, parityBytes);
        code->anMemoK[slot] = k;
        code->anMemoN[slot] = n;
        // The clock only grows, so a larger stamp means more recent use.
        code->auMemoUse[slot] = ++code->uMemoClock;
    }
    // The sizes are set last, once the matrix is complete.
    code->nK = k;
    code->nN = n;
    return 0;
}

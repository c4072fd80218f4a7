// x86 vector kernels for the GF(2^8) dot product. Each function carries the
// target attribute of the instruction set it uses, so this file builds with the
// project's ordinary flags and the dispatcher decides at run time what runs.
//
// Split-nibble multiply (SSSE3, AVX2): c*x = T_lo[x & 15] ^ T_hi[x >> 4], both
// 16-entry tables looked up with pshufb.
// GFNI: c*x = A_c . x, an 8x8 bit-matrix product, one gf2p8affineqb per 64
// bytes; two products are folded into the accumulator with one vpternlogq.
//
// Every kernel keeps up to kRowsPerPass output rows in registers and reads
// each input block once per pass. Blocks whose length is not a multiple of the
// step are finished with one more step that overlaps the previous one (the
// outputs are computed from scratch, so recomputing bytes is harmless), or
// with masked loads and stores (GFNI).
#include <immintrin.h>

#include <cstring>

#include "KvGfKernelsImpl.h"

// The per-row loops must be unrolled so that the accumulators live in registers.
#define KV_UNROLL _Pragma("GCC unroll 16")

// The attribute lets the function use SSSE3 intrinsics whatever the build flags are, so none of
// these functions may be called on a CPU without the matching instructions.
#define KV_TARGET_SSSE3 __attribute__((target("ssse3")))
#define KV_TARGET_AVX2 __attribute__((target("avx2")))
// AVX-512BW supplies the byte-masked loads, stores and test used below, VBMI supplies the byte
// permute that broadcasts a pivot byte, and GFNI supplies gf2p8affineqb, gf2p8mulb and
// gf2p8affineinvqb.
#define KV_TARGET_GFNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni")))

namespace kv::gf::detail {

namespace {

// Caps the accumulators one pass keeps live and the Pass<R> instantiations RunPasses chooses from.
constexpr int kRowsPerPass = 8;
// Sizes the per-pass table arrays in each Run, so k must not exceed it. With R = 8 the pointer
// table is 2048 entries, 16 KiB on the stack with 8-byte pointers, and the GFNI matrix table is
// the same size.
constexpr int kMaxInputs = 256;

using DotFn = void (*)(size_t, int, int, const uint8_t*, size_t, const uint8_t* const*, uint8_t* const*);

// Splits the rows into passes of at most kRowsPerPass and calls the pass
// function instantiated for the row count.
template <template <int> class Pass>
inline void RunPasses(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                      uint8_t* const* out) {
    // Example: rows = 19 gives passes at r0 = 0, 8 and 16 with n = 8, 8 and 3. Each pass reads
    // every input block once more.
    for (int r0 = 0; r0 < rows; r0 += kRowsPerPass) {
        const int n = rows - r0 < kRowsPerPass ? rows - r0 : kRowsPerPass;
        // Row r0 of the coefficient matrix starts r0 * coefStride bytes in. The widening cast
        // keeps that product in size_t.
        const uint8_t* c = coef + static_cast<size_t>(r0) * coefStride;
        uint8_t* const* o = out + r0;
        switch (n) {
            case 1: Pass<1>::Run(len, k, c, coefStride, in, o); break;
            case 2: Pass<2>::Run(len, k, c, coefStride, in, o); break;
            case 3: Pass<3>::Run(len, k, c, coefStride, in, o); break;
            case 4: Pass<4>::Run(len, k, c, coefStride, in, o); break;
            case 5: Pass<5>::Run(len, k, c, coefStride, in, o); break;
            case 6: Pass<6>::Run(len, k, c, coefStride, in, o); break;
            case 7: Pass<7>::Run(len, k, c, coefStride, in, o); break;
            // n is always between 1 and 8 here, so default only ever handles n == 8.
            default: Pass<8>::Run(len, k, c, coefStride, in, o); break;
        }
    }
}

// ---------------------------------------------------------------- SSSE3 ----

template <int R>
struct Ssse3Pass {
    // Computes bytes [pos, pos+16) of all R output rows at once, loading each input vector once
    // for all rows.
    KV_TARGET_SSSE3 static void Step(size_t pos, int k, const uint8_t* const* tab, const uint8_t* const* in,
                                     uint8_t* const* out) {
        const __m128i mask = _mm_set1_epi8(0x0f);
        __m128i acc[R];
        KV_UNROLL for (int r = 0; r < R; ++r) acc[r] = _mm_setzero_si128();
        for (int j = 0; j < k; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[j] + pos));
            const __m128i lo = _mm_and_si128(x, mask);
            // The 16-bit shift moves bits of the neighbouring byte into each byte's top nibble,
            // and the mask removes them. Example: x = 0xA7 gives lo = 0x7 and hi = 0xA.
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
            // The table is input-major: tab[j*R + r] holds the nibble tables for row r's
            // coefficient of input j.
            const uint8_t* const* t = tab + j * R;
            KV_UNROLL for (int r = 0; r < R; ++r) {
                // An aligned load, so each nibble table must be 16-byte aligned. The low-nibble
                // table is the first 16 bytes and the high-nibble table the next 16.
                const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(t[r]));
                const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(t[r] + 16));
                // pshufb uses each index byte as a table position, and the indexes are masked to
                // 0..15. Because multiplication distributes over XOR, c*x = c*lo ^ c*(hi<<4),
                // which is why the two lookups add up to the product.
                acc[r] = _mm_xor_si128(acc[r], _mm_xor_si128(_mm_shuffle_epi8(tlo, lo), _mm_shuffle_epi8(thi, hi)));
            }
        }
        // Outputs are overwritten rather than accumulated, which is what makes recomputing bytes
        // in the overlapping tail harmless.
        KV_UNROLL for (int r = 0; r < R; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[r] + pos), acc[r]);
    }

    // Looks up the table pointers for every (input, row) pair once per pass, so Step never touches
    // coef or does a table lookup by coefficient.
    KV_TARGET_SSSE3 static void Run(size_t len, int k, const uint8_t* coef, size_t stride, const uint8_t* const* in,
                                    uint8_t* const* out) {
        const FieldTables& f = Field();
        const uint8_t* tab[kMaxInputs * R];
        for (int j = 0; j < k; ++j)
            KV_UNROLL for (int r = 0; r < R; ++r) tab[j * R + r] = f.nibble[coef[static_cast<size_t>(r) * stride + j]];
        size_t i = 0;
        for (; i + 16 <= len; i += 16) Step(i, k, tab, in, out);
        // Needs len >= 16, which Ssse3DotProduct guarantees. Example: len = 40 gives steps at 0
        // and 16, then a final step at 24 that recomputes bytes 24..31.
        if (i < len) Step(len - 16, k, tab, in, out);
    }
};

KV_TARGET_SSSE3 void Ssse3DotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t stride,
                                     const uint8_t* const* in, uint8_t* const* out) {
    // Inside DotProductShort the padded blocks are exactly 16 bytes, so the recursive call takes
    // the RunPasses path and does not recurse again.
    if (len < 16) return DotProductShort(len, 16, k, rows, coef, stride, in, out, Ssse3DotProduct);
    RunPasses<Ssse3Pass>(len, k, rows, coef, stride, in, out);
}

// Handles whole 16-byte steps with no tail, so len is expected to be a multiple of 16 and both
// buffers must cover it. dst may equal src, as in the final scaling in Reduce, because each step
// loads src before it stores the same bytes.
KV_TARGET_SSSE3 inline void Ssse3RowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len, bool accumulate,
                                       const FieldTables& f) {
    const uint8_t* t = f.nibble[c];
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16));
    for (size_t i = 0; i < len; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tlo, _mm_and_si128(x, mask)),
                                  _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi16(x, 4), mask)));
        // accumulate chooses dst ^= c*src over dst = c*src. With accumulate and c = 1 this is a
        // plain XOR, which Reduce uses three times to swap rows.
        if (accumulate) p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), p);
    }
}

KV_TARGET_SSSE3 void Ssse3MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    Ssse3RowOp(dst, src, c, len, true, Field());
}
KV_TARGET_SSSE3 void Ssse3MulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    Ssse3RowOp(dst, src, c, len, false, Field());
}
// Stamps out Gauss-Jordan with the SSSE3 attribute so that Ssse3RowOp can be inlined into it.
KV_GF_DEFINE_REDUCE(Ssse3Reduce, KV_TARGET_SSSE3, Ssse3RowOp)

// ----------------------------------------------------------------- AVX2 ----

template <int R>
struct Avx2Pass {
    // The same scheme as Ssse3Pass::Step on 32-byte vectors.
    KV_TARGET_AVX2 static void Step(size_t pos, int k, const uint8_t* const* tab, const uint8_t* const* in,
                                    uint8_t* const* out) {
        const __m256i mask = _mm256_set1_epi8(0x0f);
        __m256i acc[R];
        KV_UNROLL for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
        for (int j = 0; j < k; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + pos));
            const __m256i lo = _mm256_and_si256(x, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
            const uint8_t* const* t = tab + j * R;
            KV_UNROLL for (int r = 0; r < R; ++r) {
                // vpshufb shuffles each 128-bit lane separately, so the 16-entry table is copied
                // into both lanes.
                const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t[r])));
                const __m256i thi =
                    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t[r] + 16)));
                acc[r] = _mm256_xor_si256(acc[r],
                                          _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo), _mm256_shuffle_epi8(thi, hi)));
            }
        }
        KV_UNROLL for (int r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + pos), acc[r]);
    }

    KV_TARGET_AVX2 static void Run(size_t len, int k, const uint8_t* coef, size_t stride, const uint8_t* const* in,
                                   uint8_t* const* out) {
        const FieldTables& f = Field();
        const uint8_t* tab[kMaxInputs * R];
        for (int j = 0; j < k; ++j)
            KV_UNROLL for (int r = 0; r < R; ++r) tab[j * R + r] = f.nibble[coef[static_cast<size_t>(r) * stride + j]];
        size_t i = 0;
        for (; i + 32 <= len; i += 32) Step(i, k, tab, in, out);
        // Needs len >= 32, which Avx2DotProduct guarantees. For example, len = 50 runs steps at 0
        // and 18.
        if (i < len) Step(len - 32, k, tab, in, out);
    }
};

KV_TARGET_AVX2 void Avx2DotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t stride,
                                   const uint8_t* const* in, uint8_t* const* out) {
    // Blocks shorter than one 32-byte step take the padded path, like the SSSE3 kernel.
    if (len < 32) return DotProductShort(len, 32, k, rows, coef, stride, in, out, Avx2DotProduct);
    RunPasses<Avx2Pass>(len, k, rows, coef, stride, in, out);
}

// Steps 32 bytes at a time with no tail, so len is expected to be a multiple of 32.
KV_TARGET_AVX2 inline void Avx2RowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len, bool accumulate,
                                     const FieldTables& f) {
    const uint8_t* t = f.nibble[c];
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
    const __m256i thi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
    for (size_t i = 0; i < len; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(x, mask)),
                                     _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi16(x, 4), mask)));
        if (accumulate) p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), p);
    }
}

KV_TARGET_AVX2 void Avx2MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    Avx2RowOp(dst, src, c, len, true, Field());
}
KV_TARGET_AVX2 void Avx2MulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    Avx2RowOp(dst, src, c, len, false, Field());
}
KV_GF_DEFINE_REDUCE(Avx2Reduce, KV_TARGET_AVX2, Avx2RowOp)

// ----------------------------------------------------------------- GFNI ----

template <int R>
struct GfniPass {
    // One 64-byte step; Masked steps load and store only the bytes in `mask`.
    template <bool Masked>
    KV_TARGET_GFNI static void Step(size_t pos, __mmask64 mask, int k, const uint64_t* mat, const uint8_t* const* in,
                                    uint8_t* const* out) {
        __m512i acc[R];
        KV_UNROLL for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        int j = 0;
        // Takes inputs two at a time so that one ternary-logic instruction folds both products in.
        // Immediate 0x96 is the truth table of a three-input XOR.
        for (; j + 2 <= k; j += 2) {
            __m512i x0, x1;
            if (Masked) {
                // The zero-masked loads read only the bytes in mask, so the tail step never reads
                // past len.
                x0 = _mm512_maskz_loadu_epi8(mask, in[j] + pos);
                x1 = _mm512_maskz_loadu_epi8(mask, in[j + 1] + pos);
            } else {
                x0 = _mm512_loadu_si512(in[j] + pos);
                x1 = _mm512_loadu_si512(in[j + 1] + pos);
            }
            const uint64_t* m0 = mat + j * R;
            const uint64_t* m1 = m0 + R;
            KV_UNROLL for (int r = 0; r < R; ++r) {
                // f.affine[c] is the 8x8 bit matrix for multiplying by c. It is broadcast to all
                // eight qwords, and the immediate 0 adds no constant.
                const __m512i p0 = _mm512_gf2p8affine_epi64_epi8(x0, _mm512_set1_epi64(static_cast<long long>(m0[r])), 0);
                const __m512i p1 = _mm512_gf2p8affine_epi64_epi8(x1, _mm512_set1_epi64(static_cast<long long>(m1[r])), 0);
                acc[r] = _mm512_ternarylogic_epi64(acc[r], p0, p1, 0x96);
            }
        }
        // Handles the last input when k is odd.
        if (j < k) {
            const __m512i x0 = Masked ? _mm512_maskz_loadu_epi8(mask, in[j] + pos) : _mm512_loadu_si512(in[j] + pos);
            const uint64_t* m0 = mat + j * R;
            KV_UNROLL for (int r = 0; r < R; ++r)
                acc[r] = _mm512_xor_si512(
                    acc[r], _mm512_gf2p8affine_epi64_epi8(x0, _mm512_set1_epi64(static_cast<long long>(m0[r])), 0));
        }
        KV_UNROLL for (int r = 0; r < R; ++r) {
            // The masked store writes only the len - pos bytes that belong to the block.
            if (Masked)
                _mm512_mask_storeu_epi8(out[r] + pos, mask, acc[r]);
            else
                _mm512_storeu_si512(out[r] + pos, acc[r]);
        }
    }

    KV_TARGET_GFNI static void Run(size_t len, int k, const uint8_t* coef, size_t stride, const uint8_t* const* in,
                                   uint8_t* const* out) {
        const FieldTables& f = Field();
        // Holds one bit matrix per (input, row) pair, in the same input-major order as the SSSE3
        // and AVX2 tables.
        alignas(64) uint64_t mat[kMaxInputs * R];
        for (int j = 0; j < k; ++j)
            KV_UNROLL for (int r = 0; r < R; ++r) mat[j * R + r] = f.affine[coef[static_cast<size_t>(r) * stride + j]];
        size_t i = 0;
        // Full steps ignore the mask argument, so all-ones is passed.
        for (; i + 64 <= len; i += 64) Step<false>(i, ~__mmask64{0}, k, mat, in, out);
        // len - i is between 1 and 63 here, so the shift is defined. Example: len = 100 gives one
        // full step, then mask (1<<36)-1 covering bytes 64..99.
        if (i < len) Step<true>(i, (1ULL << (len - i)) - 1, k, mat, in, out);
    }
};

KV_TARGET_GFNI void GfniDotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t stride,
                                   const uint8_t* const* in, uint8_t* const* out) {
    // Masked tails handle any length, including len = 0 where no step runs, so no padded short
    // path is needed.
    RunPasses<GfniPass>(len, k, rows, coef, stride, in, out);
}

// Steps 64 bytes at a time with no tail, so len is expected to be a multiple of 64.
KV_TARGET_GFNI inline void GfniRowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len, bool accumulate,
                                     const FieldTables& f) {
    const __m512i m = _mm512_set1_epi64(static_cast<long long>(f.affine[c]));
    for (size_t i = 0; i < len; i += 64) {
        __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(src + i), m, 0);
        if (accumulate) p = _mm512_xor_si512(p, _mm512_loadu_si512(dst + i));
        _mm512_storeu_si512(dst + i, p);
    }
}

KV_TARGET_GFNI void GfniMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    GfniRowOp(dst, src, c, len, true, Field());
}
KV_TARGET_GFNI void GfniMulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    GfniRowOp(dst, src, c, len, false, Field());
}
// The table-based elimination that GfniReduce falls back to. Unlike the register version, it can
// swap rows to find a nonzero pivot.
KV_GF_DEFINE_REDUCE(GfniReduceInMemory, KV_TARGET_GFNI, GfniRowOp)

// Elimination of up to 16 rows of 64 bytes held in registers. The rows are
// mapped into the 0x11B field, where gf2p8mulb multiplies lane by lane and
// gf2p8affineinvqb inverts, so no step needs a table lookup through memory;
// the result is mapped back. Pivots are taken on the diagonal only; a zero
// pivot (never the case for the rows of an MDS code) returns false with the
// rows untouched, and the caller falls back to the elimination in memory.
template <int N>
KV_TARGET_GFNI bool GfniReduceInRegisters(uint8_t* rows, const uint8_t* pivotCols, int idCol, const FieldTables& f) {
    const __m512i toAes = _mm512_set1_epi64(static_cast<long long>(f.toAesField));
    const __m512i fromAes = _mm512_set1_epi64(static_cast<long long>(f.fromAesField));
    const __m512i identity = _mm512_set1_epi64(0x0102040810204080LL);
    // Keeps bytes 0..idCol-1, the coefficient columns, and zeroes the rest on load. The shift
    // needs idCol < 64, which GfniReduce ensures through idCol + n <= 64 with n >= 1.
    const __mmask64 keep = (1ULL << idCol) - 1;  // idCol < 64
    __m512i r[N];
    KV_UNROLL for (int i = 0; i < N; ++i) {
        r[i] = _mm512_maskz_loadu_epi8(keep, rows + i * 64);
        // Places row i's identity entry. Example: idCol = 10 and i = 2 set byte 12 to 1.
        r[i] = _mm512_mask_set1_epi8(r[i], static_cast<__mmask64>(1ULL << (idCol + i)), 1);
        // Converts every byte so that gf2p8mulb and gf2p8affineinvqb, which work in the 0x11B
        // field, can act on the rows.
        r[i] = _mm512_gf2p8affine_epi64_epi8(r[i], toAes, 0);
    }
    // Broadcast of one byte to all lanes (the maskz form: GCC 12's plain form
    // warns about its own placeholder operand).
    const __mmask64 all = ~__mmask64{0};
    KV_UNROLL for (int c = 0; c < N; ++c) {
        const __m512i col = _mm512_set1_epi8(static_cast<char>(pivotCols[c]));
        // Copies row c's byte at the pivot column into all 64 lanes.
        const __m512i pivot = _mm512_maskz_permutexvar_epi8(all, col, r[c]);
        // Nothing has been stored yet, since stores happen only at the end, so returning here
        // leaves rows exactly as the caller passed them.
        if (_mm512_test_epi8_mask(pivot, pivot) == 0) return false;
        // Scales the pivot row by the pivot's inverse before eliminating, which makes its pivot
        // byte 1.
        r[c] = _mm512_gf2p8mul_epi8(r[c], _mm512_gf2p8affineinv_epi64_epi8(pivot, identity, 0));
        KV_UNROLL for (int i = 0; i < N; ++i) {
            if (i == c) continue;
            // Row i's entry in the pivot column. Because the pivot is now 1, XORing factor times
            // the pivot row clears that entry.
            const __m512i factor = _mm512_maskz_permutexvar_epi8(all, col, r[i]);
            r[i] = _mm512_xor_si512(r[i], _mm512_gf2p8mul_epi8(factor, r[c]));
        }
    }
    // Maps every byte back to the table field and stores all 64 bytes of each row.
    KV_UNROLL for (int i = 0; i < N; ++i)
        _mm512_storeu_si512(rows + i * 64, _mm512_gf2p8affine_epi64_epi8(r[i], fromAes, 0));
    return true;
}

// Takes the register path only when each row is exactly one 64-byte register and the identity
// block fits beside the coefficients.
KV_TARGET_GFNI int GfniReduce(uint8_t* rows, int n, size_t stride, const uint8_t* pivotCols, int idCol) {
    if (stride == 64 && idCol + n <= 64) {
        const FieldTables& f = Field();
        bool done = false;
        switch (n) {
            case 1: done = GfniReduceInRegisters<1>(rows, pivotCols, idCol, f); break;
            case 2: done = GfniReduceInRegisters<2>(rows, pivotCols, idCol, f); break;
            case 3: done = GfniReduceInRegisters<3>(rows, pivotCols, idCol, f); break;
            case 4: done = GfniReduceInRegisters<4>(rows, pivotCols, idCol, f); break;
            case 5: done = GfniReduceInRegisters<5>(rows, pivotCols, idCol, f); break;
            case 6: done = GfniReduceInRegisters<6>(rows, pivotCols, idCol, f); break;
            case 7: done = GfniReduceInRegisters<7>(rows, pivotCols, idCol, f); break;
            case 8: done = GfniReduceInRegisters<8>(rows, pivotCols, idCol, f); break;
            case 9: done = GfniReduceInRegisters<9>(rows, pivotCols, idCol, f); break;
            case 10: done = GfniReduceInRegisters<10>(rows, pivotCols, idCol, f); break;
            case 11: done = GfniReduceInRegisters<11>(rows, pivotCols, idCol, f); break;
            case 12: done = GfniReduceInRegisters<12>(rows, pivotCols, idCol, f); break;
            case 13: done = GfniReduceInRegisters<13>(rows, pivotCols, idCol, f); break;
            case 14: done = GfniReduceInRegisters<14>(rows, pivotCols, idCol, f); break;
            case 15: done = GfniReduceInRegisters<15>(rows, pivotCols, idCol, f); break;
            case 16: done = GfniReduceInRegisters<16>(rows, pivotCols, idCol, f); break;
            // n outside 1..16 leaves done false, so those cases go to the in-memory elimination.
            default: break;
        }
        // A zero diagonal pivot also leaves done false, and the in-memory elimination then retries
        // with row swaps.
        if (done) return 0;
    }
    return GfniReduceInMemory(rows, n, stride, pivotCols, idCol);
}

}  // namespace

// The entries must follow the member order of KernelOps: dot product, multiply-add row, multiply
// row, reduce. These tables sit outside the anonymous namespace so that the extern declarations
// can link to them.
const KernelOps kSsse3Ops = {Ssse3DotProduct, Ssse3MulAddRow, Ssse3MulRow, Ssse3Reduce};
const KernelOps kAvx2Ops = {Avx2DotProduct, Avx2MulAddRow, Avx2MulRow, Avx2Reduce};
const KernelOps kGfniOps = {GfniDotProduct, GfniMulAddRow, GfniMulRow, GfniReduce};

}  // namespace kv::gf::detail

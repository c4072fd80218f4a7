#pragma once
// Internal interface between the kernel dispatcher and the x86 vector kernels.
#include <cstring>

#include "KvGfKernels.h"

namespace kv::gf::detail {

// Vector kernels (KvGfKernelsX86.cpp). Only called when the CPU supports them.
extern const KernelOps kSsse3Ops;
extern const KernelOps kAvx2Ops;
extern const KernelOps kGfniOps;

// Runs a vector kernel whose step is `width` bytes on blocks shorter than one
// step: the inputs are copied into zero-padded scratch blocks, the kernel runs
// on one full step and the first len bytes of each result are copied out.
void DotProductShort(size_t len, size_t width, int k, int rows, const uint8_t* coef, size_t coefStride,
                     const uint8_t* const* in, uint8_t* const* out,
                     void (*full)(size_t, int, int, const uint8_t*, size_t, const uint8_t* const*, uint8_t* const*));

// Gauss-Jordan elimination, written once and stamped out per kernel so that
// the row operations inline. RowOp(dst, src, c, len, acc, field) computes
// dst = c * src, or dst ^= c * src when acc is true. Pivot rows are not
// scaled while eliminating (each other row takes f / pivot times the pivot
// row); all rows are scaled once at the end, which keeps the scaling off the
// chain of dependent steps.
#define KV_GF_DEFINE_REDUCE(NAME, ATTR, ROWOP)                                             \
    ATTR int NAME(uint8_t* rows, int n, size_t stride, const uint8_t* pivotCols, int idCol) { \
        const ::kv::gf::FieldTables& f = ::kv::gf::Field();                                \
        for (int r = 0; r < n; ++r) {                                                      \
            uint8_t* row = rows + r * stride;                                              \
            std::memset(row + idCol, 0, stride - idCol);                                   \
            row[idCol + r] = 1;                                                            \
        }                                                                                  \
        for (int c = 0; c < n; ++c) {                                                      \
            const int col = pivotCols[c];                                                  \
            int p = c;                                                                     \
            while (p < n && rows[p * stride + col] == 0) ++p;                              \
            if (p == n) return -1;                                                         \
            uint8_t* pivot = rows + c * stride;                                            \
            if (p != c) {                                                                  \
                uint8_t* other = rows + p * stride;                                        \
                ROWOP(pivot, other, 1, stride, true, f);                                   \
                ROWOP(other, pivot, 1, stride, true, f);                                   \
                ROWOP(pivot, other, 1, stride, true, f);                                   \
            }                                                                              \
            const uint8_t* invPivot = f.mul[f.inv[pivot[col]]];                            \
            for (int r = 0; r < n; ++r) {                                                  \
                uint8_t* row = rows + r * stride;                                          \
                if (r != c && row[col] != 0) ROWOP(row, pivot, invPivot[row[col]], stride, true, f); \
            }                                                                              \
        }                                                                                  \
        for (int r = 0; r < n; ++r) {                                                      \
            uint8_t* row = rows + r * stride;                                              \
            const uint8_t d = row[pivotCols[r]];                                           \
            if (d != 1) ROWOP(row, row, f.inv[d], stride, false, f);                       \
        }                                                                                  \
        return 0;                                                                          \
    }

}  // namespace kv::gf::detail

#pragma once
// GF(2^8) arithmetic for the erasure code: the field of x^8 + x^4 + x^3 + x^2 + 1
// (0x11D) with generator x, and the byte-wise multiply-and-add kernels that do
// the bulk of encoding and decoding.
//
// The work of both encode and decode is one operation, a dot product of a
// coefficient matrix with a set of equal-length byte blocks:
//
//     out[r][i] = XOR over j of  coef[r][j] * in[j][i]      (r < rows, j < k)
//
// Several kernels implement it and all give the same bytes:
//   scalar  64 KiB multiplication table, one output row at a time (reference)
//   ssse3   split-nibble tables with pshufb, 16 bytes per step
//   avx2    split-nibble tables with vpshufb, 32 bytes per step
//   gfni    AVX-512 with gf2p8affineqb and one 8x8 bit matrix per coefficient,
//           64 bytes per step (gf2p8mulb is fixed to 0x11B and cannot be used)
// The vector kernels keep up to eight output rows in registers and stream
// every input block once per group of rows.
//
// The kernel is chosen once, at first use, as the best the CPU supports. The
// environment variable KV_GF_KERNEL (scalar, ssse3, avx2, gfni) or
// GfForceKernel() overrides the choice (tests and benchmarks).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::gf {

// Field tables, built once per process and read-only afterwards.
struct FieldTables {
    uint8_t exp[510];       // x^i for i in 0..509 (two periods: a sum of two logs needs no reduction)
    uint8_t log[256];       // log[0] is 255 (no logarithm)
    uint8_t inv[256];       // inv[0] is 0
    uint8_t mul[256][256];  // full product table; row and column 0 are zero
    alignas(64) uint8_t nibble[256][32];  // c * x for x < 16, then c * (x << 4) for x < 16
    alignas(64) uint64_t affine[256];     // bit matrix of "multiply by c" for gf2p8affineqb
    // A field isomorphism T from this field onto the field of x^8+x^4+x^3+x+1
    // (0x11B, the one gf2p8mulb and gf2p8affineinvqb work in), and its
    // inverse, as gf2p8affineqb matrices. T(a*b) = T(a) *' T(b), so a
    // computation can move into that field, use its instructions, and come back.
    uint64_t toAesField;
    uint64_t fromAesField;
};
const FieldTables& Field();

inline uint8_t Mul(uint8_t a, uint8_t b) { return Field().mul[a][b]; }
inline uint8_t Inv(uint8_t a) { return Field().inv[a]; }

enum class Kernel { Scalar, Ssse3, Avx2, Gfni };

std::string_view KernelName(Kernel kernel);
bool KernelFromName(std::string_view name, Kernel* kernel);
// Whether this CPU can run the kernel.
bool KernelAvailable(Kernel kernel);
// The kernel in use (chosen at first call when nothing was forced).
Kernel ActiveKernel();
// Uses the given kernel from now on; false (and nothing changes) when the CPU
// cannot run it. Not meant to be called while another thread is coding.
bool ForceKernel(Kernel kernel);
// Back to the automatic choice (KV_GF_KERNEL, else the best available).
void ResetKernel();

// out[r][0..len) = XOR_j coef[r * coefStride + j] * in[j][0..len) for r < rows.
// k is at most 256. The output blocks must not overlap the inputs.
void DotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                uint8_t* const* out);

// Row operations on padded matrix rows (len a multiple of 64, buffers of at
// least len bytes): dst ^= c * src, and dst = c * src (dst may equal src).
void MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
void MulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);

// Gauss-Jordan elimination with pivot search on n rows, stride bytes apart
// (stride a multiple of 64). Column pivotCols[c] is the pivot column of step c;
// an n x n identity is first written at columns idCol..idCol+n-1 (columns from
// idCol on are cleared, so idCol + n <= stride). Afterwards the rows are
// ordered by pivot (row c has 1 in column pivotCols[c] and every other row 0
// there) and columns idCol.. hold the inverse of the pivot columns' block.
// 0, or -1 when that block is singular (no pivot in some column).
int ReduceRows(uint8_t* rows, int n, size_t stride, const uint8_t* pivotCols, int idCol);

// ReduceRows for a square matrix in columns 0..n-1 (stride at least 2n):
// afterwards columns n..2n-1 hold its inverse.
int InvertAugmented(uint8_t* rows, int n, size_t stride);

// The kernels one by one, for tests and benchmarks; they bypass the
// dispatcher and must only be called when KernelAvailable() says so.
struct KernelOps {
    void (*dotProduct)(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                       uint8_t* const* out);
    void (*mulAddRow)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
    void (*mulRow)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
    int (*reduce)(uint8_t* rows, int n, size_t stride, const uint8_t* pivotCols, int idCol);
};
const KernelOps& Ops(Kernel kernel);

}  // namespace kv::gf

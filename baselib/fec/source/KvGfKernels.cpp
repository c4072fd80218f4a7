/*
 * Builds the GF(2^8) tables shared by the erasure-code kernels and decides, lazily, which kernel
 * implementation (scalar, SSSE3, AVX2 or GFNI) the public entry points forward to. Field() builds
 * the log, exp, inverse, full product, nibble and affine tables on first use. The scalar kernel
 * works from the product table, while the affine matrices and the field isomorphism are in the
 * form gf2p8affineqb takes. The kernel is the best the CPU supports, unless KV_GF_KERNEL names a
 * supported one. ForceKernel and ResetKernel replace the choice at run time through an atomic
 * pointer.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KvGfKernelsImpl.h"
#include "KvLog.h"

namespace kv::gf {

namespace {

// Primitive polynomials for field sizes 2 to 16 bits, lowest power first.
// Only the 8-bit entry is used.
constexpr const char* kPrimitivePolynomials[] = {
    nullptr,
    nullptr,
    "111",
    "1101",
    "11001",
    "101001",
    "1100001",
    "10010001",
    "101110001",
    "1000100001",
    "10010000001",
    "101000000001",
    "1100101000001",
    "11011000000001",
    "110000100010001",
    "1100000000000001",
    "11010000000010001",
};

// Selects the 8-bit entry of the polynomial table; every table below is indexed by byte.
constexpr int kFieldBits = 8;

// Bit i of the mask is the coefficient of x^i, read from character i of the string.
unsigned PolynomialMask(const char* bits) {
    unsigned mask = 0;
    for (int i = 0; bits[i] != '\0'; ++i)
        if (bits[i] == '1') mask |= 1u << i;
    return mask;
}

// Product in the field of x^8+x^4+x^3+x+1, by shift and reduce.
uint8_t AesFieldMul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11B;
    }
    return static_cast<uint8_t>(r);
}

// gf2p8affineqb matrix of the GF(2)-linear map with images[b] = L(2^b):
// result bit i is the parity of (x AND byte 7-i of the matrix).
uint64_t AffineMatrix(const uint8_t images[8]) {
    // Row i gathers bit i of each image, and the row for result bit 0 lands in the top byte.
    // Example: the identity map, images[b] = 1<<b, gives 0x0102040810204080.
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned row = 0;
        for (int b = 0; b < 8; ++b)
            if ((images[b] >> i) & 1u) row |= 1u << b;
        m |= static_cast<uint64_t>(row) << (8 * (7 - i));
    }
    return m;
}

// T maps x, the generator of our field, to a root beta of our polynomial in
// the other field; x^b goes to beta^b and T is linear.
void BuildIsomorphism(FieldTables* t, unsigned poly) {
    // Tries candidates 2..255 and keeps the first one at which the polynomial, evaluated with
    // AesFieldMul powers over its set bits, sums to zero.
    uint8_t beta = 0;
    for (unsigned cand = 2; cand < 256 && beta == 0; ++cand) {
        uint8_t pw = 1, value = 0;
        for (int d = 0; d <= 8; ++d) {
            if ((poly >> d) & 1u) value ^= pw;
            pw = AesFieldMul(pw, static_cast<uint8_t>(cand));
        }
        if (value == 0) beta = static_cast<uint8_t>(cand);
    }
    // to[b] = beta^b, the image of x^b under T.
    uint8_t to[8];
    uint8_t pw = 1;
    for (int b = 0; b < 8; ++b) {
        to[b] = pw;
        pw = AesFieldMul(pw, beta);
    }
    uint8_t image[256];
    // image[a] is T(a), the XOR of the images of the set bits of a.
    for (unsigned a = 0; a < 256; ++a) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b)
            if ((a >> b) & 1u) v ^= to[b];
        image[a] = v;
    }
    // back[b] is the a with T(a) = 2^b; since the inverse of T is linear too, these eight images
    // define it.
    uint8_t back[8] = {};
    for (unsigned a = 0; a < 256; ++a)
        for (int b = 0; b < 8; ++b)
            if (image[a] == (1u << b)) back[b] = static_cast<uint8_t>(a);
    t->toAesField = AffineMatrix(to);
    t->fromAesField = AffineMatrix(back);
}

void BuildTables(FieldTables* t) {
    const unsigned poly = PolynomialMask(kPrimitivePolynomials[kFieldBits]);  // 0x11D
    unsigned v = 1;
    // Walks the powers of x, setting exp[i] = x^i and log[x^i] = i for the 255 nonzero elements;
    // because the polynomial is primitive, the walk reaches every one.
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<uint8_t>(v);
        t->log[v] = static_cast<uint8_t>(i);
        v <<= 1;
        if (v & 0x100) v ^= poly;
    }
    // exp is doubled to 510 entries so exp[log a + log b] needs no modulo; the largest index used
    // is 254 + 254 = 508.
    for (int i = 255; i < 510; ++i) t->exp[i] = t->exp[i - 255];
    // Zero has no logarithm: log[0] is set to 255 and inv[0] to 0, and the product table handles
    // zero separately.
    t->log[0] = 255;
    t->inv[0] = 0;
    // inv[a] = x^(255 - log a), since x^255 = 1. Example: a = 1 has log 0, giving exp[255] =
    // exp[0] = 1.
    for (int a = 1; a < 256; ++a) t->inv[a] = t->exp[255 - t->log[a]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            t->mul[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
    // nibble[c] holds c times each low nibble in 0..15 and c times each high nibble in 16..31, so
    // c*x = nibble[c][x & 15] ^ nibble[c][16 + (x >> 4)] by linearity.
    for (int c = 0; c < 256; ++c) {
        for (int x = 0; x < 16; ++x) {
            t->nibble[c][x] = t->mul[c][x];
            t->nibble[c][16 + x] = t->mul[c][x << 4];
        }
        // Multiplication by c is linear over GF(2).
        uint8_t images[8];
        // images[b] = c * 2^b, the basis images AffineMatrix takes.
        for (int b = 0; b < 8; ++b) images[b] = t->mul[c][1u << b];
        t->affine[c] = AffineMatrix(images);
    }
    BuildIsomorphism(t, poly);
}

// ---- scalar kernel: one table lookup per byte and coefficient ----

inline uint64_t Gather8(const uint8_t* row, const uint8_t* s) {
    // Packs the products for eight source bytes into one word, with the product for s[0] in the
    // low byte.
    return static_cast<uint64_t>(row[s[0]]) | static_cast<uint64_t>(row[s[1]]) << 8 |
           static_cast<uint64_t>(row[s[2]]) << 16 | static_cast<uint64_t>(row[s[3]]) << 24 |
           static_cast<uint64_t>(row[s[4]]) << 32 | static_cast<uint64_t>(row[s[5]]) << 40 |
           static_cast<uint64_t>(row[s[6]]) << 48 | static_cast<uint64_t>(row[s[7]]) << 56;
}

// dst (^)= row[src] over len bytes, 16 bytes per step.
template <bool Accumulate>
void ScalarMulRow(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t len) {
    // The tail loop handles the last len % 16 bytes one at a time.
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        uint64_t w0 = Gather8(row, src + i);
        uint64_t w1 = Gather8(row, src + i + 8);
        if (Accumulate) {
            uint64_t d0, d1;
            std::memcpy(&d0, dst + i, 8);
            std::memcpy(&d1, dst + i + 8, 8);
            w0 ^= d0;
            w1 ^= d1;
        }
        std::memcpy(dst + i, &w0, 8);
        std::memcpy(dst + i + 8, &w1, 8);
    }
    for (; i < len; ++i) dst[i] = Accumulate ? static_cast<uint8_t>(dst[i] ^ row[src[i]]) : row[src[i]];
}

// Computes out[r] as the XOR over j of coef[r][j] * in[j]. The first nonzero coefficient writes
// rather than accumulates, so out need not be cleared beforehand. A row whose coefficients are all
// zero is set to zeros.
void ScalarDotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                      uint8_t* const* out) {
    const FieldTables& f = Field();
    for (int r = 0; r < rows; ++r) {
        uint8_t* o = out[r];
        const uint8_t* c = coef + static_cast<size_t>(r) * coefStride;
        bool first = true;
        for (int j = 0; j < k; ++j) {
            if (c[j] == 0) continue;
            if (first)
                ScalarMulRow<false>(o, in[j], f.mul[c[j]], len);
            else
                ScalarMulRow<true>(o, in[j], f.mul[c[j]], len);
            first = false;
        }
        if (first) std::memset(o, 0, len);
    }
}

inline void ScalarRowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len, bool accumulate,
                        const FieldTables& f) {
    if (accumulate)
        ScalarMulRow<true>(dst, src, f.mul[c], len);
    else
        ScalarMulRow<false>(dst, src, f.mul[c], len);
}

void ScalarMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    ScalarRowOp(dst, src, c, len, true, Field());
}

void ScalarMulRowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    ScalarRowOp(dst, src, c, len, false, Field());
}

KV_GF_DEFINE_REDUCE(ScalarReduce, , ScalarRowOp)

const KernelOps kScalarOps = {ScalarDotProduct, ScalarMulAddRow, ScalarMulRowOp, ScalarReduce};

// ---- dispatch ----

std::atomic<const KernelOps*> g_ops{nullptr};  // the kernel in use; written by Choose/Force
// Names the kernel for ActiveKernel; Install stores it before publishing g_ops.
std::atomic<int> g_kernel{static_cast<int>(Kernel::Scalar)};

// Preference order: GFNI, then AVX2, then SSSE3, then scalar.
Kernel BestAvailable() {
    for (Kernel k : {Kernel::Gfni, Kernel::Avx2, Kernel::Ssse3})
        if (KernelAvailable(k)) return k;
    return Kernel::Scalar;
}

const KernelOps* Install(Kernel kernel) {
    const KernelOps* ops = &Ops(kernel);
    g_kernel.store(static_cast<int>(kernel), std::memory_order_relaxed);
    // The release store pairs with the acquire load in Active.
    g_ops.store(ops, std::memory_order_release);
    return ops;
}

// An unknown name, or one the CPU lacks, is logged and the best available kernel is used instead.
const KernelOps* Choose() {
    Kernel kernel = BestAvailable();
    if (const char* env = std::getenv("KV_GF_KERNEL"); env && *env) {
        Kernel wanted;
        if (!KernelFromName(env, &wanted))
            KVLOG_WARN("KV_GF_KERNEL=%s is not a known kernel, using %s", env, KernelName(kernel).data());
        else if (!KernelAvailable(wanted))
            KVLOG_WARN("KV_GF_KERNEL=%s is not supported by this CPU, using %s", env, KernelName(kernel).data());
        else
            kernel = wanted;
    }
    return Install(kernel);
}

inline const KernelOps& Active() {
    const KernelOps* ops = g_ops.load(std::memory_order_acquire);
    // The first call installs a choice; later calls only load the pointer.
    return ops ? *ops : *Choose();
}

}  // namespace

const FieldTables& Field() {
    // A function-local static is initialised once even with concurrent callers, as C++ guarantees,
    // and is never freed.
    static const FieldTables* tables = [] {
        auto* t = new FieldTables();
        BuildTables(t);
        return t;
    }();
    return *tables;
}

std::string_view KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar: return "scalar";
        case Kernel::Ssse3: return "ssse3";
        case Kernel::Avx2: return "avx2";
        case Kernel::Gfni: return "gfni";
    }
    return "scalar";
}

bool KernelFromName(std::string_view name, Kernel* kernel) {
    for (Kernel k : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2, Kernel::Gfni}) {
        if (KernelName(k) == name) {
            *kernel = k;
            return true;
        }
    }
    return false;
}

// CPU features are initialised before they are queried. The GFNI kernel also requires AVX-512 F,
// BW and VBMI.
bool KernelAvailable(Kernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::Scalar: return true;
        case Kernel::Ssse3: return __builtin_cpu_supports("ssse3");
        case Kernel::Avx2: return __builtin_cpu_supports("avx2");
        case Kernel::Gfni:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
    }
    return false;
}

Kernel ActiveKernel() {
    // Active() is called for its side effect, so a kernel has been chosen before g_kernel is read.
    Active();
    return static_cast<Kernel>(g_kernel.load(std::memory_order_relaxed));
}

// Refuses a kernel the CPU lacks and leaves the current one in place.
bool ForceKernel(Kernel kernel) {
    if (!KernelAvailable(kernel)) return false;
    Install(kernel);
    return true;
}

// Rereads KV_GF_KERNEL and the CPU features and installs the result.
void ResetKernel() { Choose(); }

const KernelOps& Ops(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar: return kScalarOps;
        case Kernel::Ssse3: return detail::kSsse3Ops;
        case Kernel::Avx2: return detail::kAvx2Ops;
        case Kernel::Gfni: return detail::kGfniOps;
    }
    return kScalarOps;
}

void DotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                uint8_t* const* out) {
    // An empty length or no rows returns before any kernel is chosen.
    if (len == 0 || rows <= 0) return;
    Active().dotProduct(len, k, rows, coef, coefStride, in, out);
}

void MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) { Active().mulAddRow(dst, src, c, len); }

void MulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) { Active().mulRow(dst, src, c, len); }

int ReduceRows(uint8_t* rows, int n, size_t stride, const uint8_t* pivotCols, int idCol) {
    return Active().reduce(rows, n, stride, pivotCols, idCol);
}

// Row c pivots on column c, and idCol = n places the identity block right after the n coefficient
// columns; n is bounded by the 256-entry cols array.
int InvertAugmented(uint8_t* rows, int n, size_t stride) {
    uint8_t cols[256];
    for (int c = 0; c < n; ++c) cols[c] = static_cast<uint8_t>(c);
    return ReduceRows(rows, n, stride, cols, n);
}

namespace detail {

// Runs a full-width kernel on inputs shorter than its width. Each input is copied into a
// zero-padded width-byte block, results go into scratch rows eight at a time, and only the first
// len bytes of each are copied out. The zero padding keeps the extra lanes from mixing into the
// result, and out receives exactly len bytes per row.
void DotProductShort(size_t len, size_t width, int k, int rows, const uint8_t* coef, size_t coefStride,
                     const uint8_t* const* in, uint8_t* const* out,
                     void (*full)(size_t, int, int, const uint8_t*, size_t, const uint8_t* const*, uint8_t* const*)) {
    // width is at most 64 and k at most 256; rows are done eight at a time.
    alignas(64) uint8_t inBlocks[256][64];
    alignas(64) uint8_t outBlocks[8][64];
    const uint8_t* inPtr[256];
    uint8_t* outPtr[8];
    for (int j = 0; j < k; ++j) {
        std::memcpy(inBlocks[j], in[j], len);
        std::memset(inBlocks[j] + len, 0, width - len);
        inPtr[j] = inBlocks[j];
    }
    for (int r0 = 0; r0 < rows; r0 += 8) {
        // n is 8 except for the last batch; for example, 11 rows run as 8 then 3.
        const int n = rows - r0 < 8 ? rows - r0 : 8;
        for (int r = 0; r < n; ++r) outPtr[r] = outBlocks[r];
        full(width, k, n, coef + static_cast<size_t>(r0) * coefStride, coefStride, inPtr, outPtr);
        for (int r = 0; r < n; ++r) std::memcpy(out[r0 + r], outBlocks[r], len);
    }
}

}  // namespace detail

}  // namespace kv::gf

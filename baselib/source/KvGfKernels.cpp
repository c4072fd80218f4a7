/*
 * Provides GF(2^8) multiplication tables and row operations (dot product, multiply-add, multiply),
 * dispatched to a scalar kernel or to SSSE3, AVX2 or GFNI kernels. Field builds the tables once on
 * first use. The scalar kernel reads the full mul table, and the nibble and affine entries are
 * laid out for the vector kernels. The kernel is chosen lazily on the first call through Active:
 * the best one the CPU supports, unless KV_GF_KERNEL names another supported one. ForceKernel or
 * ResetKernel can replace it later.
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

constexpr int kFieldBits = 8;

// Character i set to '1' means x^i is in the polynomial; e.g. "111" gives 0b111, that is x^2+x+1.
unsigned PolynomialMask(const char* bits) {
    unsigned mask = 0;
    for (int i = 0; bits[i] != '\0'; ++i)
        if (bits[i] == '1') mask |= 1u << i;
    return mask;
}

void BuildTables(FieldTables* t) {
    const unsigned poly = PolynomialMask(kPrimitivePolynomials[kFieldBits]);  // 0x11D
    unsigned v = 1;
    // Repeated doubling modulo the polynomial walks all 255 nonzero elements; e.g. v=0x80 shifts
    // to 0x100, and XOR with 0x11D gives 0x1D.
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<uint8_t>(v);
        t->log[v] = static_cast<uint8_t>(i);
        v <<= 1;
        if (v & 0x100) v ^= poly;
    }
    // exp is doubled to 510 entries so that log[a]+log[b], at most 508, indexes it without a
    // modulo.
    for (int i = 255; i < 510; ++i) t->exp[i] = t->exp[i - 255];
    // Zero has no logarithm, so 255 only marks it; every use of log in this function skips zero.
    t->log[0] = 255;
    t->inv[0] = 0;
    // a^-1 = g^(255 - log a); e.g. for a=1, exp[255] wraps to exp[0] = 1.
    for (int a = 1; a < 256; ++a) t->inv[a] = t->exp[255 - t->log[a]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            t->mul[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
    for (int c = 0; c < 256; ++c) {
        for (int x = 0; x < 16; ++x) {
            // By linearity, c*x = nibble[c][x & 15] ^ nibble[c][16 + (x >> 4)], so each 4-bit half
            // needs only a 16-entry table.
            t->nibble[c][x] = t->mul[c][x];
            t->nibble[c][16 + x] = t->mul[c][x << 4];
        }
        // gf2p8affineqb computes result bit i as the parity of (x AND byte 7-i
        // of the matrix). Multiplication by c is linear over GF(2): bit i of
        // c*x is the XOR over the set bits b of x of bit i of c*2^b.
        uint64_t m = 0;
        for (int i = 0; i < 8; ++i) {
            unsigned row = 0;
            for (int b = 0; b < 8; ++b)
                if ((t->mul[c][1u << b] >> i) & 1u) row |= 1u << b;
            m |= static_cast<uint64_t>(row) << (8 * (7 - i));
        }
        t->affine[c] = m;
    }
}

// ---- scalar kernel: one table lookup per byte and coefficient ----

inline uint64_t Gather8(const uint8_t* row, const uint8_t* s) {
    return static_cast<uint64_t>(row[s[0]]) | static_cast<uint64_t>(row[s[1]]) << 8 |
           static_cast<uint64_t>(row[s[2]]) << 16 | static_cast<uint64_t>(row[s[3]]) << 24 |
           static_cast<uint64_t>(row[s[4]]) << 32 | static_cast<uint64_t>(row[s[5]]) << 40 |
           static_cast<uint64_t>(row[s[6]]) << 48 | static_cast<uint64_t>(row[s[7]]) << 56;
}

// dst (^)= row[src] over len bytes, 16 bytes per step.
template <bool Accumulate>
void ScalarMulRow(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t len) {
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
    // The remaining len % 16 bytes go one at a time; e.g. len=37 runs two 16-byte steps and then 5
    // single bytes.
    for (; i < len; ++i) dst[i] = Accumulate ? static_cast<uint8_t>(dst[i] ^ row[src[i]]) : row[src[i]];
}

void ScalarDotProduct(size_t len, int k, int rows, const uint8_t* coef, size_t coefStride, const uint8_t* const* in,
                      uint8_t* const* out) {
    const FieldTables& f = Field();
    for (int r = 0; r < rows; ++r) {
        uint8_t* o = out[r];
        const uint8_t* c = coef + static_cast<size_t>(r) * coefStride;
        bool first = true;
        for (int j = 0; j < k; ++j) {
            // A zero coefficient adds nothing and is skipped. The first nonzero one overwrites
            // out, so out needs no prior clearing, and a row whose coefficients are all zero is
            // cleared by the memset.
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

void ScalarMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    ScalarMulRow<true>(dst, src, Field().mul[c], len);
}

void ScalarMulRowOp(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    ScalarMulRow<false>(dst, src, Field().mul[c], len);
}

const KernelOps kScalarOps = {ScalarDotProduct, ScalarMulAddRow, ScalarMulRowOp};

// ---- dispatch ----

std::atomic<const KernelOps*> g_ops{nullptr};  // the kernel in use; written by Choose/Force
// Only ActiveKernel reads this copy. It is stored before the release store of g_ops, so a thread
// that acquires the new ops also sees it.
std::atomic<int> g_kernel{static_cast<int>(Kernel::Scalar)};

Kernel BestAvailable() {
    for (Kernel k : {Kernel::Gfni, Kernel::Avx2, Kernel::Ssse3})
        if (KernelAvailable(k)) return k;
    return Kernel::Scalar;
}

const KernelOps* Install(Kernel kernel) {
    const KernelOps* ops = &Ops(kernel);
    g_kernel.store(static_cast<int>(kernel), std::memory_order_relaxed);
    g_ops.store(ops, std::memory_order_release);
    return ops;
}

const KernelOps* Choose() {
    Kernel kernel = BestAvailable();
    // An unset or empty variable keeps the best kernel; an unknown or unsupported name is logged
    // and ignored.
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
    // Until a kernel is installed, every call runs Choose. Threads racing here may each install
    // one, but each stores a pointer to a complete static table.
    return ops ? *ops : *Choose();
}

}  // namespace

const FieldTables& Field() {
    // C++ runs this initialiser once even under concurrent first calls, and the tables are never
    // freed.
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
    // Reached only for values outside the enum.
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

bool KernelAvailable(Kernel kernel) {
    // Initialises the CPU feature data before __builtin_cpu_supports is queried.
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::Scalar: return true;
        case Kernel::Ssse3: return __builtin_cpu_supports("ssse3");
        case Kernel::Avx2: return __builtin_cpu_supports("avx2");
        case Kernel::Gfni:
            // The GFNI kernel also needs the AVX-512 foundation and byte/word instructions, so all
            // three are checked.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

Kernel ActiveKernel() {
    // The lazy choice is made first, so g_kernel reflects the kernel actually installed.
    Active();
    return static_cast<Kernel>(g_kernel.load(std::memory_order_relaxed));
}

bool ForceKernel(Kernel kernel) {
    if (!KernelAvailable(kernel)) return false;
    Install(kernel);
    return true;
}

// Re-reads KV_GF_KERNEL and the CPU features, which undoes any ForceKernel.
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
    // A zero length or no rows leaves out untouched; k of zero still reaches the kernel, and the
    // scalar kernel then zeroes each row.
    if (len == 0 || rows <= 0) return;
    Active().dotProduct(len, k, rows, coef, coefStride, in, out);
}

void MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) { Active().mulAddRow(dst, src, c, len); }

void MulRow(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) { Active().mulRow(dst, src, c, len); }

namespace detail {

void DotProductShort(size_t len, size_t width, int k, int rows, const uint8_t* coef, size_t coefStride,
                     const uint8_t* const* in, uint8_t* const* out,
                     void (*full)(size_t, int, int, const uint8_t*, size_t, const uint8_t* const*, uint8_t* const*)) {
    // width is at most 64 and k at most 256; rows are done eight at a time.
    alignas(64) uint8_t inBlocks[256][64];
    alignas(64) uint8_t outBlocks[8][64];
    const uint8_t* inPtr[256];
    uint8_t* outPtr[8];
    for (int j = 0; j < k; ++j) {
        // Zero-padding makes the extra width-len bytes defined. Each byte column is computed on
        // its own, so the padding cannot change the first len bytes.
        std::memcpy(inBlocks[j], in[j], len);
        std::memset(inBlocks[j] + len, 0, width - len);
        inPtr[j] = inBlocks[j];
    }
    // The output scratch holds eight rows, so rows go in groups; e.g. rows=13 runs n=8 and then
    // n=5.
    for (int r0 = 0; r0 < rows; r0 += 8) {
        const int n = rows - r0 < 8 ? rows - r0 : 8;
        for (int r = 0; r < n; ++r) outPtr[r] = outBlocks[r];
        full(width, k, n, coef + static_cast<size_t>(r0) * coefStride, coefStride, inPtr, outPtr);
        for (int r = 0; r < n; ++r) std::memcpy(out[r0 + r], outBlocks[r], len);
    }
}

}  // namespace detail

}  // namespace kv::gf

// The erasure code: field, code matrices, kernels, encode and decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "KvGfKernels.h"
#include "KvPacketBufman.h"
#include "KvVanderDec.h"
#include "KvVanderEnc.h"
#include "KvVanderMonde.h"
#include "LogCapture.h"

namespace {

using kv::gf::Kernel;

// Multiplication by shift and reduce, independent of every table.
uint8_t SlowMul(uint8_t a, uint8_t b) {
    // Each set bit i of b XORs x, which holds a times 2^i, into r. x is doubled each round and
    // reduced by 0x11D when it carries into bit 8, so it stays a byte. Example: a = 0x80, b = 2.
    // In round 0, x becomes 0x100 and then 0x1D; in round 1 that 0x1D is added, so the product is
    // 0x1D.
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

// Tries every nonzero byte with SlowMul until the product is 1. Zero has no inverse, so it falls
// through to 0, the same value the field's inv table is checked to hold.
uint8_t SlowInv(uint8_t a) {
    for (unsigned b = 1; b < 256; ++b)
        if (SlowMul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
    return 0;
}

// The code matrix by the textbook route: V, its top inverted by plain
// Gauss-Jordan on bytes, and V times the inverse.
std::vector<uint8_t> SlowCodeMatrix(int k, int n) {
    // Row 0 of V is the unit row (1, 0, ..., 0), and row r >= 1 holds 2 raised to (r - 1) * c. The
    // exponent is taken modulo 255 to stay inside the 255 powers in xPow. Example, k = 2, n = 3: V
    // is (1,0), (1,1), (1,2).
    std::vector<std::vector<uint8_t>> v(n, std::vector<uint8_t>(k));
    uint8_t xPow[255];
    xPow[0] = 1;
    for (int i = 1; i < 255; ++i) xPow[i] = SlowMul(xPow[i - 1], 2);
    for (int c = 0; c < k; ++c) v[0][c] = c == 0 ? 1 : 0;
    for (int r = 1; r < n; ++r)
        for (int c = 0; c < k; ++c) v[r][c] = xPow[((r - 1) * c) % 255];
    // a starts as the top k rows of V and inv as the identity. Every row operation is applied to
    // both, so when a has become the identity, inv holds the inverse of that top block.
    std::vector<std::vector<uint8_t>> a(v.begin(), v.begin() + k), inv(k, std::vector<uint8_t>(k, 0));
    for (int i = 0; i < k; ++i) inv[i][i] = 1;
    for (int c = 0; c < k; ++c) {
        int p = c;
        while (a[p][c] == 0) ++p;
        std::swap(a[p], a[c]);
        std::swap(inv[p], inv[c]);
        // Scaling the pivot row by the inverse of its leading entry makes that entry 1, so the
        // eliminations below can use it directly.
        const uint8_t s = SlowInv(a[c][c]);
        for (int j = 0; j < k; ++j) {
            a[c][j] = SlowMul(a[c][j], s);
            inv[c][j] = SlowMul(inv[c][j], s);
        }
        // Clears column c from every other row, above as well as below. Subtraction in this field
        // is XOR, so each row takes ^= f times the pivot row. Rows already holding zero there are
        // skipped because f would be 0.
        for (int r = 0; r < k; ++r) {
            if (r == c || a[r][c] == 0) continue;
            const uint8_t f = a[r][c];
            for (int j = 0; j < k; ++j) {
                a[r][j] ^= SlowMul(f, a[c][j]);
                inv[r][j] ^= SlowMul(f, inv[c][j]);
            }
        }
    }
    // Multiplies all n rows of V by the inverse, so the top k rows of the result are the identity
    // and data passes through unchanged. For k = 2, n = 3 the inverse is (1,0), (1,1), and row 2
    // becomes (1 ^ 2, 2) = (3, 2). The matrix is (1,0), (0,1), (3,2).
    std::vector<uint8_t> out(static_cast<size_t>(n) * k, 0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < k; ++c) {
            uint8_t s = 0;
            for (int j = 0; j < k; ++j) s ^= SlowMul(v[r][j], inv[j][c]);
            out[r * k + c] = s;
        }
    return out;
}

// The dispatch test treats the last entry here that the CPU supports as the default choice, so the
// order runs from the plainest kernel to the most preferred.
const Kernel kAllKernels[] = {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2, Kernel::Gfni};

// Forces a kernel for the life of the guard.
class KernelGuard {
public:
    // m_ok records whether ForceKernel accepted the kernel. The destructor resets the choice
    // either way, so later tests start from the default selection.
    explicit KernelGuard(Kernel k) : m_ok(kv::gf::ForceKernel(k)) {}
    ~KernelGuard() { kv::gf::ResetKernel(); }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// ------------------------------------------------------------------ field ----

TEST(GfField, TablesMatchShiftAndReduce) {
    // Every entry of the product table is compared with SlowMul, which uses none of the tables.
    const auto& f = kv::gf::Field();
    // exp[8] is the eighth power of 2, the first power that wraps: 0x80 times 2 reduces to 0x1D,
    // as traced in SlowMul.
    EXPECT_EQ(f.exp[8], 0x1D);
    // Zero has no logarithm; its slot holds 255, an index outside 0..254.
    EXPECT_EQ(f.log[0], 255);
    EXPECT_EQ(f.inv[0], 0);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(f.mul[a][b], SlowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) << a << "*" << b;
        if (a != 0) {
            EXPECT_EQ(f.mul[a][f.inv[a]], 1) << a;
            EXPECT_EQ(f.exp[f.log[a]], a);
            // The exp table repeats after 255 entries, so an index of a log plus 255 reads the
            // same byte as the log alone.
            EXPECT_EQ(f.exp[f.log[a] + 255], a);
        }
    }
}

TEST(GfField, ModnnFoldsToRemainder) {
    // Every x from 0 to 69999 must fold to x % 255, including exact multiples such as 255 and 510,
    // which must give 0.
    for (int x = 0; x < 70000; ++x) ASSERT_EQ(vander_monde_modnn(x), x % 255) << x;
}

// ---------------------------------------------------------------- kernels ----

class GfKernelTest : public ::testing::TestWithParam<Kernel> {
protected:
    // Kernels this CPU cannot run are reported as skipped, not failed, so the suite still passes
    // on machines without those instruction sets.
    void SetUp() override {
        if (!kv::gf::KernelAvailable(GetParam())) GTEST_SKIP() << "CPU lacks " << kv::gf::KernelName(GetParam());
    }
};

// dotProduct sets out[r][i] to the XOR over j of coef[r * stride + j] times in[j][i], for rows
// outputs of len bytes. The reference loop below recomputes that with SlowMul.
TEST_P(GfKernelTest, DotProductMatchesScalarProduct) {
    const auto& ops = kv::gf::Ops(GetParam());
    std::mt19937 rng(1234);
    // Lengths around every step width, row counts across the pass size.
    const size_t lengths[] = {1, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 1000, 2020};
    for (size_t len : lengths) {
        for (int rows : {1, 3, 8, 9, 17}) {
            for (int k : {1, 2, 7, 28, 76}) {
                // The coefficient stride is k + 3, wider than k, so a kernel that assumed rows
                // packed at stride k would read the wrong coefficients.
                std::vector<uint8_t> coef(static_cast<size_t>(rows) * (k + 3));
                for (auto& c : coef) c = static_cast<uint8_t>(rng());
                // coef[1] is row 0, column 1, so one output includes a zero coefficient, whose
                // product must add nothing.
                if (k > 1) coef[1] = 0;  // a zero coefficient
                std::vector<std::vector<uint8_t>> in(k, std::vector<uint8_t>(len));
                for (auto& b : in)
                    for (auto& x : b) x = static_cast<uint8_t>(rng());
                // Outputs with guard bytes on both sides, prefilled with garbage.
                std::vector<std::vector<uint8_t>> out(rows, std::vector<uint8_t>(len + 128, 0xA5));
                std::vector<const uint8_t*> inPtr;
                std::vector<uint8_t*> outPtr;
                for (auto& b : in) inPtr.push_back(b.data());
                // Each output starts 64 bytes into its vector. The 0xA5 bytes before and after
                // must survive, and the 0xA5 bytes inside the written range must be replaced, not
                // XORed into.
                for (auto& b : out) outPtr.push_back(b.data() + 64);
                ops.dotProduct(len, k, rows, coef.data(), k + 3, inPtr.data(), outPtr.data());
                for (int r = 0; r < rows; ++r) {
                    for (size_t i = 0; i < len; ++i) {
                        uint8_t want = 0;
                        for (int j = 0; j < k; ++j) want ^= SlowMul(coef[r * (k + 3) + j], in[j][i]);
                        ASSERT_EQ(out[r][64 + i], want) << "len " << len << " rows " << rows << " k " << k;
                    }
                    for (size_t g = 0; g < 64; ++g) {
                        ASSERT_EQ(out[r][g], 0xA5);
                        ASSERT_EQ(out[r][64 + len + g], 0xA5);
                    }
                }
            }
        }
    }
}

// mulAddRow must XOR c times src into dst, and mulRow must overwrite dst with c times src. c runs
// over the edge values 0, 1 and 0xFF as well as ordinary bytes.
TEST_P(GfKernelTest, RowOperations) {
    const auto& ops = kv::gf::Ops(GetParam());
    std::mt19937 rng(99);
    for (size_t len : {64, 128, 256}) {
        for (int c : {0, 1, 2, 0x53, 0xFF}) {
            std::vector<uint8_t> src(len), dst(len), orig(len);
            for (auto& x : src) x = static_cast<uint8_t>(rng());
            for (auto& x : orig) x = static_cast<uint8_t>(rng());
            dst = orig;
            ops.mulAddRow(dst.data(), src.data(), static_cast<uint8_t>(c), len);
            for (size_t i = 0; i < len; ++i)
                ASSERT_EQ(dst[i], orig[i] ^ SlowMul(static_cast<uint8_t>(c), src[i]));
            // dst still holds the mulAddRow result here, so a mulRow that accumulated instead of
            // overwriting would fail the check below.
            ops.mulRow(dst.data(), src.data(), static_cast<uint8_t>(c), len);
            for (size_t i = 0; i < len; ++i) ASSERT_EQ(dst[i], SlowMul(static_cast<uint8_t>(c), src[i]));
            // With src and dst the same buffer, the result must equal dst, which already holds c
            // times the original src.
            ops.mulRow(src.data(), src.data(), static_cast<uint8_t>(c), len);  // in place
            ASSERT_EQ(src, dst);
        }
    }
}

// reduce works on n rows of stride bytes whose left n columns hold A. The inverse is read from the
// right n columns, so on success A times that right half must be the identity.
TEST_P(GfKernelTest, InvertsAndDetectsSingularMatrices) {
    const auto& ops = kv::gf::Ops(GetParam());
    std::mt19937 rng(5);
    for (int n : {1, 2, 8, 31, 32, 33, 76, 106}) {
        // The stride is 2n rounded up to a multiple of 64: n = 33 gives 66, rounded to 128; n = 1
        // gives 64.
        const size_t stride = (2 * n + 63) / 64 * 64;
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<uint8_t> a(n * n);
            for (auto& x : a) x = static_cast<uint8_t>(rng());
            if (trial == 2) a[0] = 0;  // the first pivot needs a row swap
            if (trial == 3 && n > 1) {
                // Row 1 = 3 * row 0 makes it singular.
                for (int c = 0; c < n; ++c) a[n + c] = SlowMul(3, a[c]);
            }
            // Bytes past the first n of each row start as 0xCC, so the product check fails if
            // reduce leaves any of that fill in the right half.
            std::vector<uint8_t> rows(n * stride, 0xCC);
            for (int r = 0; r < n; ++r) std::memcpy(&rows[r * stride], &a[r * n], n);
            uint8_t cols[256];
            for (int c = 0; c < n; ++c) cols[c] = static_cast<uint8_t>(c);
            // reduce returns 0 when it inverts the matrix and -1 when it finds it singular.
            const int rc = ops.reduce(rows.data(), n, stride, cols, n);
            if (trial == 3 && n > 1) {
                EXPECT_EQ(rc, -1) << n;
                continue;
            }
            // A random byte matrix is singular now and then; such a trial is skipped rather than
            // checked.
            if (rc != 0) continue;  // a random singular matrix; rare
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) {
                    uint8_t s = 0;
                    for (int j = 0; j < n; ++j) s ^= SlowMul(a[r * n + j], rows[j * stride + n + c]);
                    ASSERT_EQ(s, r == c ? 1 : 0) << "n " << n;
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GfKernelTest, ::testing::ValuesIn(kAllKernels),
                         [](const auto& info) { return std::string(kv::gf::KernelName(info.param)); });

// Setting KV_GF_KERNEL to "scalar" selects Scalar at the next ResetKernel. An unknown name falls
// back to a kernel the CPU has, and with no variable the last supported entry of kAllKernels is
// chosen. The caller's value is saved first and set again at the end when it was non-empty.
TEST(GfDispatch, EnvironmentAndForceChooseTheKernel) {
    const char* old = std::getenv("KV_GF_KERNEL");
    std::string saved = old ? old : "";
    setenv("KV_GF_KERNEL", "scalar", 1);
    kv::gf::ResetKernel();
    EXPECT_EQ(kv::gf::ActiveKernel(), Kernel::Scalar);
    setenv("KV_GF_KERNEL", "nonsense", 1);
    kv::gf::ResetKernel();
    EXPECT_TRUE(kv::gf::KernelAvailable(kv::gf::ActiveKernel()));
    unsetenv("KV_GF_KERNEL");
    kv::gf::ResetKernel();
    Kernel best = Kernel::Scalar;
    for (Kernel k : kAllKernels)
        if (kv::gf::KernelAvailable(k)) best = k;
    EXPECT_EQ(kv::gf::ActiveKernel(), best);
    // ForceKernel overrides the environment's choice until the next ResetKernel.
    EXPECT_TRUE(kv::gf::ForceKernel(Kernel::Scalar));
    EXPECT_EQ(kv::gf::ActiveKernel(), Kernel::Scalar);
    if (!saved.empty()) setenv("KV_GF_KERNEL", saved.c_str(), 1);
    kv::gf::ResetKernel();
}

// ---------------------------------------------------------- code matrices ----

TEST(VanderMatrix, DirectComputationMatchesTextbookRoute) {
    // The sizes cover k = 1, n = k + 1, n = 2k as in (76, 152), and the large k of (106, 107); a
    // return of 0 means the matrix was computed.
    for (auto [k, n] : {std::pair{1, 2}, {2, 3}, {4, 6}, {5, 13}, {10, 13}, {33, 60}, {76, 152}, {106, 107}}) {
        std::vector<uint8_t> m(static_cast<size_t>(n) * k);
        ASSERT_EQ(vander_monde_compute_matrix(k, n, m.data()), 0);
        EXPECT_EQ(m, SlowCodeMatrix(k, n)) << k << "," << n;
    }
}

// For each k with a shared cached matrix and every n from k + 1 to 2k, set_param must leave in
// aucMatrix the same n * k bytes as the direct computation.
TEST(VanderMatrix, CachedSizesEqualDirectComputation) {
    vander_monde* code = vander_monde_new();
    ASSERT_NE(code, nullptr);
    for (int k : kVanderCachedK) {
        for (int n = k + 1; n <= 2 * k; ++n) {
            std::vector<uint8_t> direct(static_cast<size_t>(n) * k);
            ASSERT_EQ(vander_monde_compute_matrix(k, n, direct.data()), 0);
            ASSERT_EQ(vander_monde_set_param(code, k, n), 0);
            ASSERT_TRUE(std::equal(direct.begin(), direct.end(), code->aucMatrix)) << k << "," << n;
        }
    }
    vander_monde_free(code);
}

// Sizes outside the shared cache, in an order that reuses kept rows for a
// smaller n, replaces them for a larger one, and pushes out old entries (more
// distinct k than the object keeps): every matrix equals the direct one.
TEST(VanderMatrix, RepeatedUncachedSizesEqualDirectComputation) {
    vander_monde* code = vander_monde_new();
    ASSERT_NE(code, nullptr);
    std::vector<std::pair<int, int>> sizes = {{5, 7}, {9, 12}, {5, 6}, {5, 9}, {5, 7}, {9, 12}, {33, 40}, {5, 11}};
    // Adds every odd k from 1 to 2 * kMemoEntries + 1, which is kMemoEntries + 1 distinct values,
    // each with n = k + 1 + k % 3: k = 1 gives n = 3, k = 3 gives 4, and k = 5 gives 8.
    for (int k = 1; k <= 2 * vander_monde::kMemoEntries + 1; k += 2) sizes.push_back({k, k + 1 + k % 3});
    // These sizes come back after that run, when entries kept for them may already have been
    // pushed out.
    sizes.insert(sizes.end(), {{5, 7}, {9, 13}, {1, 2}, {5, 9}, {76, 152}, {5, 7}});
    for (auto [k, n] : sizes) {
        std::vector<uint8_t> direct(static_cast<size_t>(n) * k);
        ASSERT_EQ(vander_monde_compute_matrix(k, n, direct.data()), 0);
        ASSERT_EQ(vander_monde_set_param(code, k, n), 0);
        ASSERT_TRUE(std::equal(direct.begin(), direct.end(), code->aucMatrix)) << k << "," << n;
    }
    vander_monde_free(code);
}

// set_param returns -1 for a null object and -2 for a size it refuses. The cases refuse k beyond
// GF_SIZE 255, n not above k, and a matrix too large for the object.
TEST(VanderMatrix, SetParamValidatesAndRemembers) {
    kv::LogCapture log;
    vander_monde* code = vander_monde_new();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(vander_monde_set_param(nullptr, 4, 6), -1);
    EXPECT_EQ(vander_monde_set_param(code, 256, 257), -2);
    EXPECT_EQ(log.Count("vander_monde_set_param:Invalid parameters k 256 n 257 GF_SIZE 255\n"), 1);
    EXPECT_EQ(vander_monde_set_param(code, 6, 6), -2);
    // 77 * 153 is 11781 bytes, while 76 * 152, accepted next, is 11552.
    EXPECT_EQ(vander_monde_set_param(code, 77, 153), -2);  // 11781 bytes do not fit
    EXPECT_EQ(vander_monde_set_param(code, 76, 152), 0);
    EXPECT_EQ(code->nK, 76);
    EXPECT_EQ(code->nN, 152);
    // A refused size leaves no stale (k, n) behind a half-written matrix.
    EXPECT_EQ(vander_monde_set_param(code, 10, 13), 0);
    // Setting the same size twice returns 0 both times and keeps nK.
    EXPECT_EQ(vander_monde_set_param(code, 10, 13), 0);
    EXPECT_EQ(code->nK, 10);
    vander_monde_free(code);
    // Freeing null gives the log line counted below.
    vander_monde_free(nullptr);
    EXPECT_EQ(log.Count("vander_monde_free:bad parameters to fec_free\n"), 1);
}

// -------------------------------------------------------- encode / decode ----

// A group held in plain vectors, coded through the two wrappers.
struct Group {
    // Holds k data and m parity packets of block bytes each. len holds each data packet's used
    // length, and the bytes after it are zero.
    int k, m, block;
    std::vector<std::vector<uint8_t>> data;  // each block bytes of room
    std::vector<int> len;
};

class VanderCodecTest : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (!kv::gf::KernelAvailable(GetParam())) GTEST_SKIP() << "CPU lacks " << kv::gf::KernelName(GetParam());
        kv::gf::ForceKernel(GetParam());
        m_enc = VanderEnc_CreateNew();
        m_dec = VanderDec_CreateNew();
        ASSERT_NE(m_enc, nullptr);
        ASSERT_NE(m_dec, nullptr);
    }
    void TearDown() override {
        VanderEnc_Free(m_enc);
        VanderDec_Free(m_dec);
        kv::gf::ResetKernel();
    }

    // Encodes a group at a redundancy that gives exactly m parity packets for
    // k (m <= k), or, for m > k, through the decoder's matrix directly.
    std::vector<std::vector<uint8_t>> Parity(const Group& g) {
        // Builds the (k + m) by k code matrix and multiplies its rows after the first k, starting
        // at offset k * k, with the data. The Scalar kernel is used whatever kernel the test runs,
        // so the parity serves as an independent reference.
        std::vector<const uint8_t*> in;
        for (auto& d : g.data) in.push_back(d.data());
        std::vector<uint8_t> matrix(static_cast<size_t>(g.k + g.m) * g.k);
        EXPECT_EQ(vander_monde_compute_matrix(g.k, g.k + g.m, matrix.data()), 0);
        std::vector<std::vector<uint8_t>> parity(g.m, std::vector<uint8_t>(g.block));
        std::vector<uint8_t*> out;
        for (auto& p : parity) out.push_back(p.data());
        kv::gf::Ops(Kernel::Scalar).dotProduct(g.block, g.k, g.m, matrix.data() + g.k * g.k, g.k, in.data(),
                                               out.data());
        return parity;
    }

    // Drops the packets in `lost` (indexes into data then parity), decodes and
    // checks every data packet.
    void DropAndRebuild(const Group& g, const std::vector<std::vector<uint8_t>>& parity, const std::vector<int>& lost,
                        int expect = 0) {
        // Works on copies, so the group and parity stay intact for the next loss pattern.
        std::vector<std::vector<uint8_t>> dataCopy(g.data);
        std::vector<std::vector<uint8_t>> parityCopy(parity);
        std::vector<T_VanderPacket> ds(g.k), ps(g.m);
        // Data packets carry their own length and parity packets the whole block; all start
        // present.
        for (int i = 0; i < g.k; ++i) ds[i] = {dataCopy[i].data(), g.len[i], 1, nullptr};
        for (int j = 0; j < g.m; ++j) ps[j] = {parityCopy[j].data(), g.block, 1, nullptr};
        for (int x : lost) {
            if (x < g.k) {
                ds[x].bPresent = 0;
                // A lost data packet's bytes become 0xEE, so the comparison below passes only if
                // decode rewrites the whole block, including the zero tail past len.
                std::fill(dataCopy[x].begin(), dataCopy[x].end(), 0xEE);
            } else {
                ps[x - g.k].bPresent = 0;
            }
        }
        // When decode fails with the expected code, there is no rebuilt data to compare.
        ASSERT_EQ(vandermonde_decode(m_dec, ds.data(), ps.data(), g.k, g.m, g.block), expect);
        if (expect != 0) return;
        for (int i = 0; i < g.k; ++i) ASSERT_EQ(dataCopy[i], g.data[i]) << "data packet " << i;
    }

    // Each packet gets 1 to block random bytes followed by zeros.
    Group MakeGroup(int k, int m, int block, std::mt19937& rng) {
        Group g{k, m, block, {}, {}};
        for (int i = 0; i < k; ++i) {
            const int len = 1 + static_cast<int>(rng() % block);
            std::vector<uint8_t> d(block, 0);
            for (int b = 0; b < len; ++b) d[b] = static_cast<uint8_t>(rng());
            g.data.push_back(d);
            g.len.push_back(len);
        }
        // One random packet is marked full length, so the longest packet spans the block; its
        // bytes past the old length are already zero.
        g.len[rng() % k] = block;
        return g;
    }

    VanderEnc* m_enc = nullptr;
    VanderDec* m_dec = nullptr;
};

// Every group size of the system: any k of the k + m packets rebuild the group.
TEST_P(VanderCodecTest, AnyKOfNRebuildEveryDataPacket) {
    // The seed depends on the kernel, so each kernel sees its own data and loss patterns, and each
    // run is reproducible.
    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1);
    // Covers every k and m from 1 to VANDER_MAX_GROUP, each with a random block of 1 to 90 bytes.
    for (int k = 1; k <= VANDER_MAX_GROUP; ++k) {
        for (int m = 1; m <= VANDER_MAX_GROUP; ++m) {
            const int block = 1 + static_cast<int>(rng() % 90);
            Group g = MakeGroup(k, m, block, rng);
            auto parity = Parity(g);
            // Drop exactly m of the n packets: k remain.
            std::vector<int> idx(k + m);
            std::iota(idx.begin(), idx.end(), 0);
            std::shuffle(idx.begin(), idx.end(), rng);
            idx.resize(m);
            DropAndRebuild(g, parity, idx);
            // An ASSERT inside DropAndRebuild only returns from that helper. HasFatalFailure stops
            // the loop here and names the k and m that failed.
            if (HasFatalFailure()) {
                ADD_FAILURE() << "k=" << k << " m=" << m;
                return;
            }
        }
    }
}

// The cached sizes with full-size packets and several patterns each.
TEST_P(VanderCodecTest, CachedSizesRebuildThroughEncoder) {
    // The encoder runs at redundancy 10, 30, 50 and 100 for each cached k, on blocks of 1020 to
    // 1059 bytes.
    std::mt19937 rng(4242);
    for (int k : kVanderCachedK) {
        for (int redundancy : {10, 30, 50, 100}) {
            ASSERT_EQ(vandermondeenc_setparam(m_enc, &redundancy), 0);
            const int block = 1020 + static_cast<int>(rng() % 40);
            Group g = MakeGroup(k, 0, block, rng);
            std::vector<T_VanderPacket> ds(k), ps(k);
            for (int i = 0; i < k; ++i) ds[i] = {g.data[i].data(), g.len[i], 1, nullptr};
            int m = 0;
            // The 7 passed here shows up as the gap between each parity buffer's payload start and
            // its pData.
            ASSERT_EQ(vandermonde_encode(m_enc, k, block, 7, ds.data(), ps.data(), &m), 0);
            ASSERT_EQ(m, vandermonde_parity_count(k, redundancy));
            g.m = m;
            std::vector<std::vector<uint8_t>> parity;
            for (int j = 0; j < m; ++j) {
                ASSERT_EQ(ps[j].nLen, block);
                ASSERT_EQ(ps[j].pData, ps[j].pBuf->Payload() + 7);
                parity.emplace_back(ps[j].pData, ps[j].pData + block);
                // Each parity buffer is released once its bytes are copied, so the pool is full
                // again for the next round.
                ps[j].pBuf->Release();
            }
            // The encoder's parity must equal the Scalar reference byte for byte.
            EXPECT_EQ(parity, Parity(g)) << "k=" << k;
            for (int pattern = 0; pattern < 5; ++pattern) {
                std::vector<int> idx(k + m);
                std::iota(idx.begin(), idx.end(), 0);
                std::shuffle(idx.begin(), idx.end(), rng);
                // Drops between 1 and m of the k + m packets, never more than the code can repair.
                idx.resize(1 + rng() % m);
                DropAndRebuild(g, parity, idx);
            }
        }
    }
}

// With k = 4 and m = 2, any two losses are repaired, while three leave fewer than 4 packets and
// decode returns -3000. Index 4 is the first parity packet, so {0, 4} loses one packet of each
// kind, and {2, 4, 5} loses both parities and a data packet.
TEST_P(VanderCodecTest, FourPlusTwo) {
    std::mt19937 rng(7);
    Group g = MakeGroup(4, 2, 200, rng);
    auto parity = Parity(g);
    DropAndRebuild(g, parity, {1, 3});
    DropAndRebuild(g, parity, {0, 1, 2}, -3000);
    DropAndRebuild(g, parity, {0, 4});    // one data, one parity
    DropAndRebuild(g, parity, {2, 4, 5}, -3000);
}

TEST_P(VanderCodecTest, ShortPacketIsRebuiltWithZeroPadding) {
    std::mt19937 rng(8);
    Group g = MakeGroup(6, 3, 300, rng);
    // Packet 2 is cut to 17 bytes and zeroed after them, matching MakeGroup's padding, before the
    // parity is computed.
    g.len[2] = 17;
    std::fill(g.data[2].begin() + 17, g.data[2].end(), 0);
    auto parity = Parity(g);
    // Present short packets carry junk beyond their length; decode clears it.
    std::vector<std::vector<uint8_t>> dataCopy(g.data);
    std::vector<std::vector<uint8_t>> parityCopy(parity);
    std::vector<T_VanderPacket> ds(6), ps(3);
    for (int i = 0; i < 6; ++i) {
        ds[i] = {dataCopy[i].data(), g.len[i], 1, nullptr};
        // Present packets carry junk past their length, yet rebuilt packets 2 and 4 must match the
        // zero-padded originals. Bytes past a packet's length must therefore not enter the decode.
        std::fill(dataCopy[i].begin() + g.len[i], dataCopy[i].end(), 0x77);
    }
    for (int j = 0; j < 3; ++j) ps[j] = {parityCopy[j].data(), 300, 1, nullptr};
    ds[2].bPresent = 0;
    ds[4].bPresent = 0;
    ASSERT_EQ(vandermonde_decode(m_dec, ds.data(), ps.data(), 6, 3, 300), 0);
    EXPECT_EQ(dataCopy[2], g.data[2]);
    EXPECT_EQ(dataCopy[4], g.data[4]);
}

INSTANTIATE_TEST_SUITE_P(AllKernels, VanderCodecTest, ::testing::ValuesIn(kAllKernels),
                         [](const auto& info) { return std::string(kv::gf::KernelName(info.param)); });

// ------------------------------------------------------- wrapper contract ----

TEST(VanderEncoder, RedundancyAndParityCount) {
    // A new encoder reports redundancy 0. The cases store 5 and 0 as 30, 150 as 100 with a log
    // line, and 10 and 100 as given. getparam both returns the value and writes it.
    kv::LogCapture log;
    VanderEnc* enc = VanderEnc_CreateNew();
    ASSERT_NE(enc, nullptr);
    int value = 0;
    EXPECT_EQ(vandermondeenc_getparam(enc, &value), 0);
    struct Case {
        int asked, stored;
    };
    for (Case c : {Case{5, 30}, Case{0, 30}, Case{10, 10}, Case{100, 100}, Case{150, 100}}) {
        ASSERT_EQ(vandermondeenc_setparam(enc, &c.asked), 0);
        EXPECT_EQ(vandermondeenc_getparam(enc, &value), c.stored);
        EXPECT_EQ(value, c.stored);
    }
    EXPECT_EQ(log.Count("VanderMonde Set Fec Redundancy=150 oversize, Set as Max Fec Redundancy 100!"), 1);
    // A null encoder gives -4002 and a null value pointer -4005.
    EXPECT_EQ(vandermondeenc_setparam(nullptr, &value), -4002);
    EXPECT_EQ(vandermondeenc_setparam(enc, nullptr), -4005);
    EXPECT_EQ(vandermondeenc_getparam(enc, nullptr), -4005);

    struct Count {
        int k, redundancy, m;
    };
    // The counts agree with k * redundancy / 100, rounded half up and at least 1. For example, 5 *
    // 30 gives 1.5, so 2; 4 * 30 gives 1.2, so 1; 1 * 10 gives 0.1, raised to 1; and 28 * 30 gives
    // 8.4, so 8.
    for (Count c : {Count{10, 30, 3}, Count{5, 30, 2}, Count{4, 30, 1}, Count{1, 10, 1}, Count{76, 100, 76},
                    Count{28, 30, 8}, Count{15, 10, 2}})
        EXPECT_EQ(vandermonde_parity_count(c.k, c.redundancy), c.m) << c.k << " " << c.redundancy;
    VanderEnc_Free(enc);
}

TEST(VanderEncoder, FailuresAndShortPool) {
    kv::LogCapture log;
    VanderEnc* enc = VanderEnc_CreateNew();
    ASSERT_NE(enc, nullptr);
    std::vector<std::vector<uint8_t>> blocks(10, std::vector<uint8_t>(100, 1));
    std::vector<T_VanderPacket> ds(10), ps(10);
    for (int i = 0; i < 10; ++i) ds[i] = {blocks[i].data(), 100, 1, nullptr};
    int m = -1;
    // Before any setparam the redundancy is 0; encode refuses with -4008 and sets m to 0.
    EXPECT_EQ(vandermonde_encode(enc, 10, 100, 7, ds.data(), ps.data(), &m), -4008);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(vandermonde_encode(nullptr, 10, 100, 7, ds.data(), ps.data(), &m), -4005);
    EXPECT_EQ(log.Count("VanderMonde vandermonde_encode error pVanderEnc = NULL!"), 1);
    int red = 30;
    vandermondeenc_setparam(enc, &red);
    // 2042 bytes after the 7-byte offset do not fit a parity buffer, which gives -4005.
    EXPECT_EQ(vandermonde_encode(enc, 10, 2042, 7, ds.data(), ps.data(), &m), -4005);  // does not fit a buffer

    // Leave two buffers in the pool: two parity packets instead of three.
    std::vector<PacketBuffer*> held;
    while (PacketBuffer* b = PacketBufMan_Get(enc->ptParityPool)) held.push_back(b);
    // Handing back exactly two buffers leaves two free, while 10 packets at redundancy 30 need 3
    // parity packets.
    held.back()->Release();
    held.pop_back();
    held.back()->Release();
    held.pop_back();
    // A short pool still succeeds, with fewer parity packets and a log line.
    ASSERT_EQ(vandermonde_encode(enc, 10, 100, 7, ds.data(), ps.data(), &m), 0);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(log.Count("VanderMonde need buffer number=3 but get 2 for Parity!"), 1);
    ps[0].pBuf->Release();
    ps[1].pBuf->Release();
    // None left at all.
    for (int i = 0; i < 2; ++i) held.push_back(PacketBufMan_Get(enc->ptParityPool));
    // With both returned buffers taken again, encode gets none and fails with -4006.
    EXPECT_EQ(vandermonde_encode(enc, 10, 100, 7, ds.data(), ps.data(), &m), -4006);
    EXPECT_EQ(log.Count("get buffer number=3 failed for Parity!"), 1);
    for (PacketBuffer* b : held) b->Release();

    // An invalid size is refused by the code matrix and the buffers go back.
    red = 100;
    vandermondeenc_setparam(enc, &red);
    std::vector<std::vector<uint8_t>> big(120, std::vector<uint8_t>(10, 1));
    std::vector<T_VanderPacket> bigData(120), bigParity(120);
    for (int i = 0; i < 120; ++i) bigData[i] = {big[i].data(), 10, 1, nullptr};
    // 120 data packets at redundancy 100 give a size the code matrix refuses, and encode passes on
    // its -2.
    EXPECT_EQ(vandermonde_encode(enc, 120, 10, 7, bigData.data(), bigParity.data(), &m), -2);
    EXPECT_EQ(log.CountContaining("Reset GF k=120(last="), 1);
    uint32_t freeCount = 0, peak = 0;
    PacketBufMan_Status(enc->ptParityPool, &freeCount, &peak);
    // The free count equals VANDER_PARITY_BUFFERS again, so the buffers taken for the refused
    // encode were returned.
    EXPECT_EQ(freeCount, static_cast<uint32_t>(VANDER_PARITY_BUFFERS));
    VanderEnc_Free(enc);
}

TEST(VanderDecoder, HandleChecks) {
    kv::LogCapture log;
    T_VanderPacket ds[4] = {}, ps[2] = {};
    // A null decoder gives -3002, a decoder built without its code handle gives -3003, and null
    // packet arrays give -3005.
    EXPECT_EQ(vandermonde_decode(nullptr, ds, ps, 4, 2, 10), -3002);
    EXPECT_EQ(log.Count("VanderMonde vandermonde_decode error pVanderDec = NULL!"), 1);
    VanderDec noCode;
    EXPECT_EQ(vandermonde_decode(&noCode, ds, ps, 4, 2, 10), -3003);
    EXPECT_EQ(log.Count("pVanderDec->pDecHdl is NULL at  vandermonde_decode!"), 1);
    VanderDec* dec = VanderDec_CreateNew();
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(vandermonde_decode(dec, nullptr, ps, 4, 2, 10), -3005);
    EXPECT_EQ(log.Count("VanderMonde Input pointor is NULL at  vandermonde_decode!"), 1);
    // setparam and getparam take no value; they return 0, or -3005 for a null decoder.
    EXPECT_EQ(vandermondedec_setparam(dec), 0);
    EXPECT_EQ(vandermondedec_getparam(dec), 0);
    EXPECT_EQ(vandermondedec_setparam(nullptr), -3005);
    EXPECT_EQ(vandermondedec_getparam(nullptr), -3005);
    EXPECT_EQ(log.Count("VanderMonde value is NULL  in  vandermondedec_setparam!"), 1);
    EXPECT_EQ(log.Count("VanderMonde value is NULL  in  vandermondedec_getparam!"), 1);
    // Parameters the code refuses.
    uint8_t bytes[4][10] = {};
    for (int i = 0; i < 4; ++i) ds[i] = {bytes[i], 10, 1, nullptr};
    // m = 0 makes n equal k = 4, which the code refuses, so decode reports -3000.
    EXPECT_EQ(vandermonde_decode(dec, ds, ps, 4, 0, 10), -3000);
    EXPECT_EQ(log.Count("vander_monde_decode Reset GF k=4(last=0), n=4(last=0) Error!"), 1);
    VanderDec_Free(dec);
}

}  // namespace

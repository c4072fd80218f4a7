// Erasure-code throughput per kernel, with ISA-L's ec_encode_data on the same
// coefficient matrix as the anchor.
//
//   encode_K_M/<kernel>   the M parity rows of the (K, K+M) code matrix times K
//                         blocks of 1000 bytes (one dot-product call)
//   decode_28_8/<kernel>  vandermonde_decode of a 28 + 8 group with 8 data
//                         packets missing: choice of rows, inversion of the
//                         decoding block and the rebuild, on a new erasure
//                         pattern every call
//   encode_K_M/isal       ec_encode_data with tables made once from the same rows
//   decode_28_8/isal      the usual ISA-L decode: gf_invert_matrix of the k x k
//                         decoding matrix, ec_init_tables and ec_encode_data
//   vander_encode_28_8/<kernel>  the full vandermonde_encode call, parity
//                         buffers taken from and given back to the pool
//
// bytes_per_second counts the data bytes in: K x 1000 per call.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "KvGfKernels.h"
#include "KvPacketBufman.h"
#include "KvVanderDec.h"
#include "KvVanderEnc.h"
#include "KvVanderMonde.h"

namespace {

using kv::gf::Kernel;

constexpr int kBlock = 1000;

struct Blocks {
    std::vector<std::vector<uint8_t>> store;
    std::vector<uint8_t*> ptr;
    Blocks(int count, size_t len, unsigned seed) : store(count, std::vector<uint8_t>(len)) {
        std::mt19937 rng(seed);
        for (auto& b : store) {
            for (auto& x : b) x = static_cast<uint8_t>(rng());
            ptr.push_back(b.data());
        }
    }
};

std::vector<uint8_t> CodeMatrix(int k, int m) {
    std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
    if (vander_monde_compute_matrix(k, k + m, matrix.data()) != 0) std::abort();
    return matrix;
}

void Encode(benchmark::State& state, Kernel kernel, int k, int m) {
    const auto& ops = kv::gf::Ops(kernel);
    const std::vector<uint8_t> matrix = CodeMatrix(k, m);
    Blocks data(k, kBlock, 1), parity(m, kBlock, 2);
    for (auto _ : state) {
        ops.dotProduct(kBlock, k, m, matrix.data() + k * k, k, data.ptr.data(), parity.ptr.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kBlock);
}

void EncodeIsal(benchmark::State& state, int k, int m) {
    std::vector<uint8_t> matrix = CodeMatrix(k, m);
    std::vector<uint8_t> tables(static_cast<size_t>(32) * k * m);
    ec_init_tables(k, m, matrix.data() + k * k, tables.data());
    Blocks data(k, kBlock, 1), parity(m, kBlock, 2), check(m, kBlock, 3);
    // ISA-L works in the same field (0x11D): its parity must equal ours.
    ec_encode_data(kBlock, k, m, tables.data(), data.ptr.data(), parity.ptr.data());
    std::vector<const uint8_t*> in(data.ptr.begin(), data.ptr.end());
    kv::gf::Ops(Kernel::Scalar).dotProduct(kBlock, k, m, matrix.data() + k * k, k, in.data(), check.ptr.data());
    if (parity.store != check.store) state.SkipWithError("ISA-L parity differs from the scalar kernel");
    for (auto _ : state) {
        ec_encode_data(kBlock, k, m, tables.data(), data.ptr.data(), parity.ptr.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kBlock);
}

// Erasure patterns: 8 of the 28 data packets missing, all 8 parity present.
std::vector<std::vector<int>> Patterns(int k, int lost, int count) {
    std::mt19937 rng(77);
    std::vector<std::vector<int>> out;
    for (int p = 0; p < count; ++p) {
        std::vector<int> idx(k);
        std::iota(idx.begin(), idx.end(), 0);
        std::shuffle(idx.begin(), idx.end(), rng);
        idx.resize(lost);
        out.push_back(idx);
    }
    return out;
}

void Decode(benchmark::State& state, Kernel kernel) {
    constexpr int k = 28, m = 8;
    if (!kv::gf::ForceKernel(kernel)) {
        state.SkipWithError("kernel not available");
        return;
    }
    VanderDec* dec = VanderDec_CreateNew();
    const std::vector<uint8_t> matrix = CodeMatrix(k, m);
    // As in encode, 28 blocks are read and 8 written per call: the 20 present
    // data blocks, the 8 parity blocks, and 8 output blocks.
    Blocks data(k, kBlock, 1), parity(m, kBlock, 2), rebuilt(m, kBlock, 3);
    {
        std::vector<const uint8_t*> in(data.ptr.begin(), data.ptr.end());
        kv::gf::Ops(Kernel::Scalar).dotProduct(kBlock, k, m, matrix.data() + k * k, k, in.data(), parity.ptr.data());
    }
    const auto patterns = Patterns(k, m, 251);
    std::vector<T_VanderPacket> ds(k), ps(m);
    for (int j = 0; j < m; ++j) ps[j] = {parity.ptr[j], kBlock, 1, nullptr};
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < k; ++i) ds[i] = {data.ptr[i], kBlock, 1, nullptr};
        for (int a = 0; a < m; ++a) ds[patterns[next][a]] = {rebuilt.ptr[a], 0, 0, nullptr};
        if (++next == patterns.size()) next = 0;
        if (vandermonde_decode(dec, ds.data(), ps.data(), k, m, kBlock) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    // The last rebuild must give the original bytes.
    const auto& last = patterns[(next + patterns.size() - 1) % patterns.size()];
    for (int a = 0; a < m; ++a)
        if (std::memcmp(rebuilt.ptr[a], data.ptr[last[a]], kBlock) != 0) state.SkipWithError("rebuilt bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kBlock);
    VanderDec_Free(dec);
    kv::gf::ResetKernel();
}

void DecodeIsal(benchmark::State& state) {
    constexpr int k = 28, m = 8;
    const std::vector<uint8_t> matrix = CodeMatrix(k, m);
    Blocks data(k, kBlock, 1), parity(m, kBlock, 2), rebuilt(m, kBlock, 3);
    {
        std::vector<const uint8_t*> in(data.ptr.begin(), data.ptr.end());
        kv::gf::Ops(Kernel::Scalar).dotProduct(kBlock, k, m, matrix.data() + k * k, k, in.data(), parity.ptr.data());
    }
    const auto patterns = Patterns(k, m, 251);
    std::vector<uint8_t> chosen(k * k), inverse(k * k), rows(m * k), tables(32 * k * m);
    std::vector<uint8_t*> sources(k);
    size_t next = 0;
    for (auto _ : state) {
        const auto& lost = patterns[next];
        if (++next == patterns.size()) next = 0;
        bool missing[k] = {};
        for (int i : lost) missing[i] = true;
        int p = 0;
        for (int i = 0; i < k; ++i) {
            const int row = missing[i] ? k + p : i;
            sources[i] = missing[i] ? parity.ptr[p] : data.ptr[i];
            if (missing[i]) ++p;
            std::memcpy(&chosen[i * k], &matrix[row * k], k);
        }
        if (gf_invert_matrix(chosen.data(), inverse.data(), k) != 0) {
            state.SkipWithError("singular");
            break;
        }
        for (int a = 0; a < m; ++a) std::memcpy(&rows[a * k], &inverse[lost[a] * k], k);
        ec_init_tables(k, m, rows.data(), tables.data());
        ec_encode_data(kBlock, k, m, tables.data(), sources.data(), rebuilt.ptr.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kBlock);
}

void VanderEncode(benchmark::State& state, Kernel kernel) {
    constexpr int k = 28;
    if (!kv::gf::ForceKernel(kernel)) {
        state.SkipWithError("kernel not available");
        return;
    }
    VanderEnc* enc = VanderEnc_CreateNew();
    int redundancy = 30;  // 28 x 30 % = 8.4: 8 parity packets
    vandermondeenc_setparam(enc, &redundancy);
    Blocks data(k, kBlock, 1);
    std::vector<T_VanderPacket> ds(k), ps(k);
    for (int i = 0; i < k; ++i) ds[i] = {data.ptr[i], kBlock, 1, nullptr};
    for (auto _ : state) {
        int m = 0;
        if (vandermonde_encode(enc, k, kBlock, 7, ds.data(), ps.data(), &m) != 0 || m != 8) {
            state.SkipWithError("encode failed");
            break;
        }
        for (int i = 0; i < m; ++i) ps[i].pBuf->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kBlock);
    VanderEnc_Free(enc);
    kv::gf::ResetKernel();
}

void RegisterAll() {
    for (Kernel kernel : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2, Kernel::Gfni}) {
        if (!kv::gf::KernelAvailable(kernel)) continue;
        const std::string name(kv::gf::KernelName(kernel));
        benchmark::RegisterBenchmark(("encode_28_8/" + name).c_str(), Encode, kernel, 28, 8);
        benchmark::RegisterBenchmark(("encode_8_4/" + name).c_str(), Encode, kernel, 8, 4);
        benchmark::RegisterBenchmark(("decode_28_8/" + name).c_str(), Decode, kernel);
        benchmark::RegisterBenchmark(("vander_encode_28_8/" + name).c_str(), VanderEncode, kernel);
    }
    benchmark::RegisterBenchmark("encode_28_8/isal", EncodeIsal, 28, 8);
    benchmark::RegisterBenchmark("encode_8_4/isal", EncodeIsal, 8, 4);
    benchmark::RegisterBenchmark("decode_28_8/isal", DecodeIsal);
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once
// The Vandermonde erasure code over GF(2^8): a systematic Reed-Solomon code in
// which any k of the n = k + m packets of a group rebuild its k data packets.
//
// Code matrix for (k, n): n rows by k columns. V is the n x k matrix whose
// row 0 is (1, 0, ..., 0) and whose row r >= 1 holds x^((r-1)*c) in column c
// (x the generator of the field); the code matrix is V times the inverse of
// its top k x k part, so its first k rows are the identity and rows k..n-1
// are the parity rows.
//
// A code object remembers the (k, n) of its current matrix and only rebuilds
// it when they change. The parity rows of the common group sizes (k in
// kVanderCachedK, n from k+1 to 2k) are computed once per process and copied
// from there; other sizes are computed once and kept in a small memo of the
// object. A code object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KvGfKernels.h"

struct PacketBuffer;

constexpr int GF_BITS = 8;
constexpr int GF_SIZE = 255;  // (1 << GF_BITS) - 1
// Room for the code matrix: k = 76 data and 76 parity packets.
constexpr int VANDER_MATRIX_ROOM = 11552;
// Largest group of the system, media or parity packets.
constexpr int VANDER_MAX_GROUP = 76;

constexpr int kVanderCachedK[] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32};

// One packet as both codec wrappers exchange it with their callers.
struct T_VanderPacket {
    uint8_t* pData = nullptr;        // first byte of the coded unit
    int nLen = 0;                    // bytes of the unit
    int bPresent = 0;                // the packet arrived (decode) / was made (encode)
    PacketBuffer* pBuf = nullptr;    // the buffer that holds the bytes
};

struct T_VanderCache;

// Code object.
struct vander_monde {
    const kv::gf::FieldTables* ptGf = nullptr;  // process-wide field tables, read-only
    const T_VanderCache* ptCache = nullptr;     // process-wide matrix cache, read-only
    int nK = 0;                                 // k of the current matrix, 0 before the first
    int nN = 0;                                 // n of the current matrix
    // n x k code matrix, row-major; 64 spare bytes let a row be copied in
    // whole 32-byte pieces.
    uint8_t aucMatrix[VANDER_MATRIX_ROOM + 64] = {};

    // Scratch for matrix inversions and decoding coefficients, made with the
    // object so that nothing is allocated while coding.
    std::unique_ptr<uint8_t[]> pucAugmented;  // kVanderAugRows rows of kVanderAugStride bytes
    std::unique_ptr<uint8_t[]> pucScratch;    // VANDER_MATRIX_ROOM bytes
    std::unique_ptr<uint8_t[]> pucCoef;       // VANDER_MATRIX_ROOM bytes

    // Parity rows of the sizes outside the shared cache that this object
    // computed last (rows k..n-1 of (k, n), which also serve every smaller n
    // of the same k), so that groups of alternating sizes are not computed
    // again and again. Made with the object; entry i holds anMemoK[i] (0:
    // empty) and anMemoN[i] at pucMemo + i * VANDER_MATRIX_ROOM.
    static constexpr int kMemoEntries = 16;
    std::unique_ptr<uint8_t[]> pucMemo;
    int anMemoK[kMemoEntries] = {};
    int anMemoN[kMemoEntries] = {};
    uint32_t auMemoUse[kMemoEntries] = {};  // value of uMemoClock at the last use
    uint32_t uMemoClock = 0;
};

// Largest k a code matrix can have (n = k + 1 and n * k within the room).
constexpr int kVanderMaxK = 106;
// Augmented matrix [A | I] for A up to kVanderMaxK square; rows padded to a
// multiple of 64 bytes for the vector row operations.
constexpr int kVanderAugRows = 128;
constexpr size_t kVanderAugStride = 256;

// Builds the tables and the cache reference of a code object; 0, or -1 on
// failure ("calloc failed in init_vandermonde!").
int init_vandermonde(vander_monde* code);
// A new code object with no matrix yet, or none ("calloc failed in vander_monde_new!").
vander_monde* vander_monde_new();
// Releases a code object ("vander_monde_free:bad parameters to fec_free\n" for none).
void vander_monde_free(vander_monde* code);

// Makes the code matrix for (k, n). 0 on success (at once when k and n are the
// current ones); -1 without object or cache; -2 for an invalid or too large
// (k, n); -3 when the matrix cannot be computed.
int vander_monde_set_param(vander_monde* code, int k, int n);

// Computes the code matrix for (k, n) by the three steps, without the cache,
// into out (n * k bytes). 0, or -1 for an invalid (k, n). For tests and the
// cache itself.
int vander_monde_compute_matrix(int k, int n, uint8_t* out);

// Reduces an exponent modulo 255 by folding.
int vander_monde_modnn(int x);

// Gauss-Jordan inversion with pivot search of the n x n matrix in the left
// half of the augmented rows (stride bytes apart, stride a multiple of 64 and
// at least 2n): afterwards columns n..2n-1 hold the inverse. 0, or -1 when
// the matrix is singular.
int vander_monde_invert(uint8_t* augmented, int n, size_t stride);

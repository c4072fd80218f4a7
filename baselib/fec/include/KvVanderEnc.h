#pragma once
// Erasure encoder: makes the m parity packets of a group of k data packets,
// m = k x redundancy / 100 rounded half up and at least 1.
#include "KvVanderMonde.h"

struct PacketBufMan;

struct VanderEnc {
    vander_monde* pEncHdl = nullptr;       // owned code object
    int nRedundancy = 0;                   // percent, 10..100; 0 until set
    PacketBufMan* ptParityPool = nullptr;  // owned: the parity buffers handed out by encode
    int nEncId = 0;                        // names the encoder in messages
};

// Parity buffers an encoder owns: enough for the largest group.
constexpr int VANDER_PARITY_BUFFERS = VANDER_MAX_GROUP;

// An encoder with its code object and parity pool, or none ("calloc failed in
// VanderEnc_CreateNew!", "vander_monde_new failed in VanderEnc_CreateNew!").
VanderEnc* VanderEnc_CreateNew();
// Frees the encoder. Every parity buffer it handed out must be released first.
void VanderEnc_Free(VanderEnc* enc);

// Sets the redundancy: below 10 becomes 30, above 100 becomes 100 (WARN).
// 0; -4002 without encoder; -4005 without value.
int vandermondeenc_setparam(VanderEnc* enc, const int* redundancy);
// The redundancy (also stored in *redundancy), or -4005.
int vandermondeenc_getparam(VanderEnc* enc, int* redundancy);

// Number of parity packets for k data packets at the given redundancy.
int vandermonde_parity_count(int k, int redundancy);

// Encodes one group.
//   data[k]       units of blockSize bytes (shorter units padded with zero bytes
//                 by the caller).
//   parity        room for at least k slots; slot i receives a buffer from the
//                 encoder's pool whose parity bytes start headerLen bytes after
//                 its payload position, nLen = blockSize. The caller releases
//                 each buffer.
//   *parityCount  the number of parity packets made.
// 0; -4003 without code object; -4005 without encoder or argument, or when the
// block does not fit a buffer; -4006 without any parity buffer; -4008 while the
// redundancy is 0; the negative result of vander_monde_set_param when the code
// matrix cannot be made.
int vandermonde_encode(VanderEnc* enc, int k, int blockSize, int headerLen, const T_VanderPacket* data,
                       T_VanderPacket* parity, int* parityCount);

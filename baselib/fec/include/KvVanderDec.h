#pragma once
// Erasure decoder: rebuilds the missing data packets of a group from any k of
// its k + m packets.
#include "KvVanderMonde.h"

struct VanderDec {
    vander_monde* pDecHdl = nullptr;  // owned code object
};

// A decoder with its code object, or none ("calloc failed in VanderDec_CreateNew!",
// "vander_monde_new failed in VanderDec_CreateNew!").
VanderDec* VanderDec_CreateNew();
void VanderDec_Free(VanderDec* dec);

// The decoder has no parameters; both only check the handle: 0, or -3005.
int vandermondedec_setparam(VanderDec* dec);
int vandermondedec_getparam(VanderDec* dec);

// Rebuilds every missing data packet of a group.
//   data[k]    present packets are read (their bytes from nLen up to blockSize
//              are cleared first, so each buffer needs room for blockSize
//              bytes); a missing packet's pData must point at blockSize bytes
//              of room, which receive the rebuilt unit.
//   parity[m]  present parity packets, blockSize bytes each.
// 0 on success; -3000 when too few packets are present or decoding fails;
// -3002 without decoder; -3003 without code object; -3005 for a missing array
// or buffer. Parity packets are never rebuilt.
int vandermonde_decode(VanderDec* dec, T_VanderPacket* data, T_VanderPacket* parity, int k, int m, int blockSize);

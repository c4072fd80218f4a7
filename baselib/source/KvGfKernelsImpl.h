#pragma once
// Internal interface between the kernel dispatcher and the x86 vector kernels.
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

}  // namespace kv::gf::detail

#pragma once
// Counts every malloc/calloc/realloc of the process, so that benchmarks can
// report allocations per datagram. Link AllocCounter.cpp into the benchmark.
#include <cstdint>

uint64_t BenchAllocCount();

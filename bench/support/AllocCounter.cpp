/*
 * Replaces malloc, calloc and realloc with wrappers that bump one process-wide relaxed atomic
 * counter and then forward to glibc's __libc_* functions; BenchAllocCount reads the running total.
 */
#include "AllocCounter.h"

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

uint64_t BenchAllocCount() { return g_allocs.load(std::memory_order_relaxed); }

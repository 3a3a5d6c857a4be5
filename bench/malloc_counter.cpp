// The counting malloc behind bench/malloc_counter.hpp.

#include "bench/malloc_counter.hpp"

extern "C" void *__libc_malloc(std::size_t size);

namespace {
std::atomic<std::size_t> mallocCount{0};
}  // namespace

extern "C" void *malloc(std::size_t size) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

std::size_t bench::mallocCalls() { return mallocCount.load(std::memory_order_relaxed); }

// Counting replacements of the global allocation functions (see
// util/counting_new.hpp). Every non-aligned form is replaced and forwards to
// malloc/free, so that allocation and release always pair up, also under the
// sanitizers' own operator new.

#include "util/counting_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, like the atomics below, so allocations made by static constructors are
// counted too.
thread_local std::size_t allocationCount = 0;
std::atomic<std::size_t> processAllocationCount{0};
// Starts at the largest size_t, which keeps ordinary requests out of the large count until a
// threshold is set.
std::atomic<std::size_t> largeThreshold{~std::size_t(0)};
std::atomic<std::size_t> largeAllocationCount{0};

void countLarge(std::size_t size) {
    if (size >= largeThreshold.load(std::memory_order_relaxed)) {
        largeAllocationCount.fetch_add(1, std::memory_order_relaxed);
    }
}

void *countedAllocate(std::size_t size) {
    // Counting comes before malloc, so a request that then fails is counted as well.
    ++allocationCount;
    countLarge(size);
    processAllocationCount.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for exhaustion and throw; asking for one
    // byte avoids that.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void *countedAllocate(std::size_t size, const std::nothrow_t &) noexcept {
    ++allocationCount;
    countLarge(size);
    processAllocationCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

}  // namespace

std::size_t util_test::allocationsOnThisThread() { return allocationCount; }
// Does not reset the running count, so callers compare readings taken before and after. With 4096
// set, a request of 4096 bytes counts and one of 4095 does not.
void util_test::setLargeAllocationSize(std::size_t bytes) { largeThreshold.store(bytes); }
std::size_t util_test::largeAllocationsInProcess() { return largeAllocationCount.load(); }
std::size_t util_test::allocationsInProcess() { return processAllocationCount.load(std::memory_order_relaxed); }

void *operator new(std::size_t size) { return countedAllocate(size); }
void *operator new[](std::size_t size) { return countedAllocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept { return countedAllocate(size, tag); }
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return countedAllocate(size, tag); }

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
// The size goes unused because free needs only the pointer.
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
// Called by the language when a constructor throws inside new (std::nothrow).
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

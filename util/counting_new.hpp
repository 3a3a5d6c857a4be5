#ifndef LUMORIX_UTIL_COUNTING_NEW_HPP
#define LUMORIX_UTIL_COUNTING_NEW_HPP

// Counting replacements of the global allocation functions, for tests and
// benchmarks that measure heap allocations. This header DEFINES the
// replacements: include it in exactly one source file of an executable and
// define there
//     void util_test::countAllocation() noexcept { ... }
// which every allocation through operator new calls first. Every non-aligned
// form is replaced and forwards to malloc/free so that allocation and release
// always pair up, also under the sanitizers' own operator new.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace util_test {

/// Called once for every allocation through the replaced operator new;
/// defined by the executable that includes this header.
void countAllocation() noexcept;

namespace counting_new_detail {
inline void *countedAllocate(std::size_t size) {
    countAllocation();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace counting_new_detail

}  // namespace util_test

void *operator new(std::size_t size) { return util_test::counting_new_detail::countedAllocate(size); }
void *operator new[](std::size_t size) { return util_test::counting_new_detail::countedAllocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    util_test::countAllocation();
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    util_test::countAllocation();
    return std::malloc(size ? size : 1);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif

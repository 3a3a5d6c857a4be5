#ifndef LUMORIX_UTIL_COUNTING_NEW_HPP
#define LUMORIX_UTIL_COUNTING_NEW_HPP

// Heap allocation counter for tests and benchmarks that assert or report that
// steady-state code does not allocate. The counting replacements of the global
// allocation functions are in util/counting_new.cpp, built as the object
// library lumorix_counting_new: a test or benchmark program links it (once)
// and includes this header:
//
//   const std::size_t before = util_test::allocationsOnThisThread();
//   ...;
//   EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);
//
// The count is per thread, so other threads of the program do not disturb it.

#include <cstddef>

namespace util_test {

/// Allocations through operator new (every form) made so far by the calling thread.
std::size_t allocationsOnThisThread();

/// Allocations through operator new made so far by every thread of the
/// program (for code that hands work to its own threads).
std::size_t allocationsInProcess();

/// Allocations of at least `bytes` (set with setLargeAllocationSize; none are
/// counted before) made through operator new by every thread of the program.
/// Pixel buffers of OpenCV matrices come from OpenCV's own allocator: also
/// watch the pools that hold them.
void setLargeAllocationSize(std::size_t bytes);
std::size_t largeAllocationsInProcess();

}  // namespace util_test

#endif

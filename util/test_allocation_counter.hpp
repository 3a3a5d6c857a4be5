#ifndef LUMORIX_UTIL_TEST_ALLOCATION_COUNTER_HPP
#define LUMORIX_UTIL_TEST_ALLOCATION_COUNTER_HPP

// For tests of the util_tests executable only: its allocator_test.cpp replaces
// the global operator new with a counting one (one replacement per executable;
// do not add another). Use it to assert that steady-state code does not
// allocate:
//   const std::size_t before = util_test::allocationsOnThisThread();
//   ...;
//   EXPECT_EQ(util_test::allocationsOnThisThread() - before, 0u);

#include <cstddef>

namespace util_test {

/// Heap allocations through operator new made so far by the calling thread.
std::size_t allocationsOnThisThread();

}  // namespace util_test

#endif

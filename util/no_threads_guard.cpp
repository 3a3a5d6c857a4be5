// Linked into the test programs declared without threads (NO_THREADS in
// lumorix_tests). Those programs are not built under ThreadSanitizer, which
// has nothing to check in a single thread; a thread started in one of them
// would run unchecked. This pthread_create takes precedence over the C
// library's in the whole program (the program exports it, so std::thread in
// libstdc++ and the thread pools of OpenCV or Ceres reach it too) and stops
// the program with a message saying what to change.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* /*thread*/, const pthread_attr_t* /*attributes*/,
                              void* (*/*start*/)(void*), void* /*argument*/) noexcept {
  std::fputs(
      "This test program is declared without threads (NO_THREADS in its CMakeLists.txt) and "
      "started one, which ThreadSanitizer would never check: drop NO_THREADS and name the test "
      "under THREADS.\n",
      stderr);
  std::abort();
}

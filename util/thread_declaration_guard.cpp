// Linked into the test programs outside the ThreadSanitizer trees (lumorix_tests).
// ThreadSanitizer runs only the tests declared to start a thread (THREADS in
// the program's lumorix_tests); CTest tells each test whether it is declared
// (LUMORIX_TEST_THREADS=declared or =undeclared). This pthread_create takes
// precedence over the C library's in the whole program (the program exports
// it, so std::thread in libstdc++ and the thread pools of OpenCV or Ceres
// reach it too): a test that starts a thread without the declaration stops
// with a message saying what to change; otherwise the C library starts the
// thread. Run outside CTest (no LUMORIX_TEST_THREADS), every test may.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate libraryPthreadCreate() {
  static const PthreadCreate next = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  const char* declaration = std::getenv("LUMORIX_TEST_THREADS");
  if (declaration != nullptr && std::strcmp(declaration, "undeclared") == 0) {
    std::fputs(
        "This test started a thread but is not declared to, so ThreadSanitizer never runs it: add it to "
        "the THREADS patterns of its program's lumorix_tests in the folder's CMakeLists.txt.\n",
        stderr);
    std::abort();
  }
  const PthreadCreate next = libraryPthreadCreate();
  if (next == nullptr) {
    std::fputs("pthread_create: the C library's is not found\n", stderr);
    std::abort();
  }
  return next(thread, attributes, start, argument);
}

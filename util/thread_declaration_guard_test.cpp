#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace {

// The guard of lumorix_tests (util/thread_declaration_guard.cpp) is linked
// outside the ThreadSanitizer trees. CTest tells each test whether it is declared to
// start threads; these tests set the declaration themselves, so that they
// check the guard however they are started.
#ifdef LUMORIX_THREAD_DECLARATION_GUARD
constexpr bool kGuarded = true;
#else
constexpr bool kGuarded = false;
#endif

TEST(ThreadDeclarationGuardDeathTest, AnUndeclaredTestThatStartsAThreadStopsWithItsReason) {
  if (!kGuarded) GTEST_SKIP() << "no guard in the ThreadSanitizer trees";
  EXPECT_DEATH(
      {
        setenv("LUMORIX_TEST_THREADS", "undeclared", 1);
        std::thread([] {}).join();
      },
      "started a thread but is not declared to.*THREADS");
  // std::async's thread is started inside libstdc++: the program's export
  // reaches it as well.
  EXPECT_DEATH(
      {
        setenv("LUMORIX_TEST_THREADS", "undeclared", 1);
        std::async(std::launch::async, [] { return 1; }).get();
      },
      "not declared");
}

TEST(ThreadDeclarationGuard, DeclaredTestsAndRunsOutsideCTestStartThreads) {
  const char* declaration = std::getenv("LUMORIX_TEST_THREADS");
  const std::string kept = declaration != nullptr ? declaration : "";
  for (const char* value : {"declared", static_cast<const char*>(nullptr)}) {
    if (value != nullptr) {
      setenv("LUMORIX_TEST_THREADS", value, 1);
    } else {
      unsetenv("LUMORIX_TEST_THREADS");
    }
    int seen = 0;
    std::thread([&seen] { seen = 5; }).join();
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(std::async(std::launch::async, [] { return 7; }).get(), 7);
  }
  if (declaration != nullptr) setenv("LUMORIX_TEST_THREADS", kept.c_str(), 1);
}

}  // namespace

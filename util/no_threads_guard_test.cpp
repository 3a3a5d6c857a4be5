#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

// This program is declared without threads: every way of starting one stops
// it, also from inside a shared library (libstdc++ starts std::thread and
// std::async's threads).
TEST(NoThreadsGuardDeathTest, StartingAThreadStopsTheProgramWithItsReason) {
  EXPECT_DEATH(std::thread([] {}).join(), "declared without threads .*drop NO_THREADS");
  EXPECT_DEATH(std::async(std::launch::async, [] { return 1; }).get(), "declared without threads");
}

TEST(NoThreadsGuard, WorkOnTheCallersThreadRuns) {
  // Deferred work runs on the caller's thread and starts none.
  EXPECT_EQ(std::async(std::launch::deferred, [] { return 7; }).get(), 7);
}

}  // namespace

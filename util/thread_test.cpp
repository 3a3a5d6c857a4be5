/*
 * Checks thread naming and CPU pinning by reading back what the system reports. Name and mask
 * changes stay with the thread that makes them, so the tests make them on short-lived threads or
 * in the child process of a death test, and the main test thread keeps its own mask. Expectations
 * are built from the CPUs allowed at run time.
 */
#include "util/thread.hpp"
#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using util_test::currentThreadName;

// The CPUs come out in ascending order, so front() is the lowest, back() the highest, and two
// masks compare as vectors.
std::vector<int> cpusOf(const cpu_set_t &set) {
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // getpid() selects the main thread's mask whichever thread calls, unlike threadCpus, which
    // reads the caller's own.
    EXPECT_EQ(sched_getaffinity(getpid(), sizeof(set), &set), 0);
    return cpusOf(set);
}

std::vector<int> threadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(set), &set), 0);
    return cpusOf(set);
}

TEST(Thread, SetThreadNameCutsTo15Bytes) {
    std::string shortName, longName;
    std::thread([&] {
        util::setThreadName("vio");
        shortName = currentThreadName();
        // The text has 20 characters; Linux keeps 16 bytes for a name and its terminator, so 15
        // remain.
        util::setThreadName("dense reconstruction");
        longName = currentThreadName();
    }).join();
    EXPECT_EQ(shortName, "vio");
    EXPECT_EQ(longName, "dense reconstru");
}

TEST(Thread, CpuAffinityPinsTheCallingThread) {
    const std::vector<int> allowed = allowedCpus();
    ASSERT_FALSE(allowed.empty());
    const int last = allowed.back();
    std::vector<int> single, pair, unchanged;
    std::thread([&] {
        const std::vector<int> before = threadCpus();
        util::setCpuAffinity("");
        unchanged = threadCpus();
        EXPECT_EQ(unchanged, before);
        util::setCpuAffinity(std::to_string(last));
        single = threadCpus();
        util::setCpuAffinity(std::to_string(allowed.front()) + "," + std::to_string(last));
        pair = threadCpus();
    }).join();
    EXPECT_EQ(single, std::vector<int>{last});
    std::vector<int> expectedPair{allowed.front()};
    // With one allowed CPU the list names it twice, as in "0,0", and the mask holds it once.
    if (last != allowed.front()) expectedPair.push_back(last);
    EXPECT_EQ(pair, expectedPair);
    // Other threads are untouched.
    EXPECT_EQ(threadCpus(), allowed);
}

TEST(Thread, CpuAffinityIgnoresTheMaskTheThreadInherited) {
    // A thread started from a pinned thread inherits its narrow mask; it may
    // still be pinned to any CPU of the process.
    const std::vector<int> allowed = allowedCpus();
    std::vector<int> inner;
    std::thread([&] {
        util::setCpuAffinity(std::to_string(allowed.front()));
        std::thread([&] {
            // With CPUs 0 to 3 allowed, this thread inherits only CPU 0 and must still reach CPU
            // 3.
            util::setCpuAffinity(std::to_string(allowed.back()));
            inner = threadCpus();
        }).join();
    }).join();
    EXPECT_EQ(inner, std::vector<int>{allowed.back()});
}

TEST(Thread, CpuAffinityBadText) {
    std::thread([] {
        const std::vector<int> before = threadCpus();
        EXPECT_THROW(util::setCpuAffinity("a"), std::invalid_argument);
        // The first entry is valid, so the final mask check can also reveal a list applied before
        // all of it was parsed.
        EXPECT_THROW(util::setCpuAffinity("0,,1"), std::invalid_argument);
        EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
        EXPECT_EQ(threadCpus(), before);
    }).join();
}

TEST(Thread, CpuAffinityInvalidCpuIsFatal) {
    // These texts parse as integers, so they end the process where malformed text throws.
    EXPECT_DEATH(util::setCpuAffinity("100000"), "^Lumorix ERROR: CPU affinity: CPU 100000 in \"100000\" does not exist");
    EXPECT_DEATH(util::setCpuAffinity("0,-1"), "^Lumorix ERROR: CPU affinity: CPU -1 in \"0,-1\" does not exist");
}

}  // namespace

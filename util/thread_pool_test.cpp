#include "util/thread_pool.hpp"
#include "util/sanitizers.hpp"
#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using util_test::Gate;

TEST(ThreadPool, OneThreadRunsTenThousandJobsInOrder) {
    auto pool = util::createThreadPool(1);
    std::vector<int> order;  // written only by the single worker
    std::vector<util::Future> futures;
    constexpr int n = 10000;
    for (int i = 0; i < n; ++i) futures.push_back(pool->enqueue([&order, i] { order.push_back(i); }));
    futures.back().wait();
    // Waiting on the last job implies every earlier one has returned.
    for (const util::Future &f : futures) {
        ASSERT_TRUE(f.ready());
        ASSERT_FALSE(f.dropped());
    }
    ASSERT_EQ(order.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
}

TEST(ThreadPool, JobsStartInFifoOrderWithSeveralThreads) {
    // One worker is held by a blocking job; the other must take the rest in order.
    auto pool = util::createThreadPool(2);
    Gate gate;
    std::atomic<bool> blockerStarted{false};
    util::Future blocker = pool->enqueue([&] {
        blockerStarted = true;
        gate.wait();
    });
    while (!blockerStarted) std::this_thread::yield();
    std::mutex mutex;
    std::vector<int> starts;
    std::vector<util::Future> futures;
    for (int i = 0; i < 200; ++i) {
        futures.push_back(pool->enqueue([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            starts.push_back(i);
        }));
    }
    for (const util::Future &f : futures) f.wait();
    gate.open();
    blocker.wait();
    ASSERT_EQ(starts.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(starts[i], i);
}

TEST(ThreadPool, WaitOnCopiesAndTwiceReturns) {
    auto pool = util::createThreadPool(3);
    Gate gate;
    std::atomic<int> value{0};
    util::Future future = pool->enqueue([&] {
        gate.wait();
        value = 42;
    });
    EXPECT_FALSE(future.ready());
    std::vector<std::thread> waiters;
    std::atomic<int> seen{0};
    for (int i = 0; i < 4; ++i) {
        util::Future copy = future;
        waiters.emplace_back([copy, &value, &seen] {
            copy.wait();
            copy.wait();
            if (value == 42) ++seen;
        });
    }
    gate.open();
    future.wait();
    future.wait();
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(seen, 4);
    EXPECT_TRUE(future.ready());
    EXPECT_FALSE(future.dropped());
    // A default handle has nothing to wait for.
    util::Future empty;
    empty.wait();
    EXPECT_TRUE(empty.ready());
    EXPECT_FALSE(empty.valid());
}

TEST(ThreadPool, WaitReturnsAfterCapturesAreReleased) {
    auto pool = util::createThreadPool(1);
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    util::Future f = pool->enqueue([captured] { (void)*captured; });
    captured.reset();
    f.wait();
    EXPECT_TRUE(watch.expired());
}

TEST(ThreadPool, DestroyWhileRunningWaitsForTheJobAndDropsTheQueue) {
    auto pool = util::createThreadPool(1);
    Gate release, destroying;
    std::atomic<bool> running{false}, firstDone{false}, laterRan{false};
    util::Future first = pool->enqueue([&] {
        running = true;
        release.wait();
        firstDone = true;
    });
    auto queuedCapture = std::make_shared<int>(1);
    std::weak_ptr<int> watch = queuedCapture;
    util::Future second = pool->enqueue([&laterRan, queuedCapture] { laterRan = true; });
    util::Future third = pool->enqueue([&] { laterRan = true; });
    queuedCapture.reset();
    while (!running) std::this_thread::yield();

    // A caller already waiting on a queued job must be released by the destruction.
    std::atomic<bool> waiterDone{false};
    std::thread waiter([second, &waiterDone] {
        second.wait();
        waiterDone = true;
    });
    std::thread destroyer([&] {
        destroying.open();
        pool.reset();
    });
    destroying.wait();
    // The destruction drops the queued jobs before it waits for the running one:
    // once the waiter is released, no queued job can start any more.
    while (!waiterDone) std::this_thread::yield();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(firstDone);
    release.open();
    destroyer.join();
    waiter.join();

    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(laterRan);
    EXPECT_TRUE(waiterDone);
    EXPECT_FALSE(first.dropped());
    EXPECT_TRUE(second.ready());
    EXPECT_TRUE(second.dropped());
    EXPECT_TRUE(third.dropped());
    third.wait();
    EXPECT_TRUE(watch.expired());  // the dropped job's captures are released
}

TEST(ThreadPool, WorkersCarryTheGivenName) {
    auto pool = util::createThreadPool(2, "recorderWriterThread");
    for (int i = 0; i < 4; ++i) {
        std::string name;
        pool->enqueue([&name] { name = util_test::currentThreadName(); }).wait();
        EXPECT_EQ(name, "recorderWriterT");
    }
}

// Destroying a pool whose workers may not have reached their loop yet returns,
// and a job enqueued just before has then either run or been dropped, its
// captures released.
TEST(ThreadPool, DestroyRightAfterCreationReturns) {
    for (int round = 0; round < 10; ++round) {
        for (int threads : {1, 4}) {
            auto pool = util::createThreadPool(threads);
            auto captured = std::make_shared<int>(0);
            std::weak_ptr<int> watch = captured;
            const util::Future job = pool->enqueue([captured] { ++*captured; });
            captured.reset();
            pool.reset();
            EXPECT_TRUE(job.ready());
            EXPECT_TRUE(watch.expired());
        }
    }
}

TEST(ThreadPool, FatalMisuse) {
    EXPECT_DEATH(util::createThreadPool(0), "^Lumorix ERROR: a thread pool needs at least 1 thread, got 0\n");
    EXPECT_DEATH(
        {
            auto pool = util::createThreadPool(1);
            pool->enqueue([] { throw std::runtime_error("disk full"); }).wait();
        },
        "^Lumorix ERROR: disk full\n");
    EXPECT_DEATH(
        {
            auto pool = util::createThreadPool(1);
            pool->enqueue(std::function<void()>()).wait();
        },
        "^Lumorix ERROR: bad_function_call\n");
    EXPECT_DEATH(
        {
            auto pool = util::createThreadPool(1);
            util::Processor *raw = pool.get();
            raw->enqueue([&pool] { pool.reset(); }).wait();
        },
        "cannot be destroyed from one of its own jobs");
}

#if !LUMORIX_SANITIZED
// Makes thread stacks large and caps the address space so that only two
// workers can start, then builds an 8-thread pool. Exits 3 when the pool
// reported the failure with std::system_error.
[[noreturn]] void buildPoolWithRoomForTwoThreads() {
    constexpr std::size_t stack = std::size_t(256) << 20;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_setattr_default_np(&attr);
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + stack * 5 / 2;
    rlimit addressSpace;
    addressSpace.rlim_cur = limit;
    addressSpace.rlim_max = limit;
    setrlimit(RLIMIT_AS, &addressSpace);
    try {
        // Two workers fit: the limit lets some threads start before one fails.
        util::createThreadPool(2).reset();
    } catch (const std::system_error &) {
        _exit(5);
    }
    try {
        auto pool = util::createThreadPool(8);
    } catch (const std::system_error &) {
        _exit(3);
    }
    _exit(4);
}

TEST(ThreadPool, WorkerStartFailureJoinsTheStartedWorkers) {
    // Destroying the started (joinable) threads would call std::terminate.
    EXPECT_EXIT(buildPoolWithRoomForTwoThreads(), testing::ExitedWithCode(3), "");
}
#endif

}  // namespace

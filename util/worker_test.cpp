#include "util/worker.hpp"

#include "util/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using util_test::currentThreadName;
using util_test::Gate;

/// The usual owner: a queue of jobs that the loop runs in order.
class JobRunner {
public:
    explicit JobRunner(const std::string &name = "jobRunner")
        : worker(name, [this](util::Worker &w) { run(w); }) {}

    void post(std::function<void()> job) {
        {
            auto lock = worker.lock();
            jobs.push_back(std::move(job));
        }
        worker.notify();
    }

    /// Waits until every posted job has run; false when the worker ended first.
    bool drain() {
        auto lock = worker.lock();
        return worker.wait(lock, [this] { return jobs.empty() && !running; });
    }

    std::size_t queued() {
        auto lock = worker.lock();
        return jobs.size();
    }

private:
    void run(util::Worker &w) {
        auto lock = w.lock();
        for (;;) {
            running = false;
            w.notify();
            if (!w.wait(lock, [this] { return !jobs.empty(); })) return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            running = true;
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::deque<std::function<void()>> jobs;
    bool running = false;

public:
    // Last: the loop starts in the constructor and uses the members above.
    util::Worker worker;
};

TEST(Worker, RunsPostedWorkInOrderOnItsNamedThread) {
    JobRunner runner("workerWithALongName");
    std::vector<int> order;
    std::string name;
    std::thread::id thread;
    runner.post([&] {
        name = currentThreadName();
        thread = std::this_thread::get_id();
    });
    for (int i = 0; i < 100; ++i) runner.post([&order, i] { order.push_back(i); });
    ASSERT_TRUE(runner.drain());
    EXPECT_EQ(name, std::string("workerWithALongName").substr(0, 15));
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[std::size_t(i)], i);
    EXPECT_FALSE(runner.worker.finished());
    EXPECT_EQ(runner.worker.error(), nullptr);
}

// Owner and loop hand one token back and forth, each waiting for the other's
// change: a wake-up lost on either side would hang the exchange.
TEST(Worker, NoWakeUpIsLostInAPingPong) {
    constexpr int kRounds = 20000;
    int token = 0;
    util::Worker worker("pingPong", [&](util::Worker &w) {
        auto lock = w.lock();
        for (;;) {
            if (!w.wait(lock, [&] { return token % 2 == 1; })) return;
            ++token;
            w.notify();
        }
    });
    auto lock = worker.lock();
    for (int i = 0; i < kRounds; ++i) {
        ++token;
        worker.notify();
        ASSERT_TRUE(worker.wait(lock, [&] { return token % 2 == 0; }));
    }
    EXPECT_EQ(token, 2 * kRounds);
}

TEST(Worker, CloseTwiceAndFromSeveralThreadsAtOnce) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        JobRunner runner;
        std::atomic<int> runs{0};
        runner.post([&] { ++runs; });
        ASSERT_TRUE(runner.drain());
        std::vector<std::thread> closers;
        for (int i = 0; i < threads; ++i) closers.emplace_back([&] { runner.worker.close(); });
        for (std::thread &t : closers) t.join();
        EXPECT_TRUE(runner.worker.closing());
        EXPECT_TRUE(runner.worker.finished());
        runner.worker.close();
        // A closed worker cuts the owner's waits short instead of hanging them.
        runner.post([&] { ++runs; });
        EXPECT_FALSE(runner.drain());
        EXPECT_EQ(runs.load(), 1);
    }
}

// A job closes its own worker (as a callback that closes its owner would):
// the close only asks, the loop returns after the job, the owner's close joins.
TEST(Worker, CloseFromTheWorkerThreadDoesNotJoinItself) {
    JobRunner runner;
    std::atomic<bool> afterClose{false};
    std::atomic<bool> laterJobRan{false};
    runner.post([&] {
        runner.worker.close();
        runner.worker.close();
        afterClose = true;
    });
    runner.post([&] { laterJobRan = true; });
    EXPECT_FALSE(runner.drain());
    runner.worker.close();
    EXPECT_TRUE(afterClose.load());
    EXPECT_FALSE(laterJobRan.load());
    EXPECT_TRUE(runner.worker.finished());
}

// The worker is destroyed from inside its own loop (the owner's last
// reference dropped by a callback): the thread does not join itself, and
// ends on its own.
TEST(Worker, DestroyedOnItsOwnThread) {
    std::unique_ptr<util::Worker> worker;
    // Shared with the loop: the loop may still be opening `destroyed` when
    // this test returns.
    auto created = std::make_shared<Gate>(), destroyed = std::make_shared<Gate>();
    auto wasWorkerThread = std::make_shared<std::atomic<bool>>(false);
    worker = std::make_unique<util::Worker>("selfDestroying", [&worker, created, destroyed,
                                                               wasWorkerThread](util::Worker &w) {
        created->wait();
        *wasWorkerThread = w.onWorkerThread();
        worker.reset();
        destroyed->open();
    });
    EXPECT_FALSE(worker->onWorkerThread());
    created->open();
    destroyed->wait();
    EXPECT_TRUE(wasWorkerThread->load());
    EXPECT_EQ(worker, nullptr);
}

// Another thread closes while the loop is busy and more work is queued: the
// job in progress finishes, the queued ones never run, close returns joined.
TEST(Worker, CloseFromAnotherThreadWhileWorkIsQueued) {
    JobRunner runner;
    Gate started, release;
    std::atomic<bool> firstFinished{false};
    std::atomic<int> queuedRan{0};
    runner.post([&] {
        started.open();
        release.wait();
        firstFinished = true;
    });
    for (int i = 0; i < 5; ++i) runner.post([&] { ++queuedRan; });
    started.wait();
    EXPECT_EQ(runner.queued(), 5u);
    std::thread closer([&] { runner.worker.close(); });
    // The closer blocks in the join until the running job is let go.
    {
        auto lock = runner.worker.lock();
        runner.worker.wait(lock, [] { return false; });
    }
    EXPECT_TRUE(runner.worker.closing());
    release.open();
    closer.join();
    EXPECT_TRUE(firstFinished.load());
    EXPECT_TRUE(runner.worker.finished());
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_EQ(runner.queued(), 5u);
}

TEST(Worker, ExceptionIsCarriedToTheOwner) {
    JobRunner runner;
    runner.post([] {});
    runner.post([] { throw std::invalid_argument("bad input 7"); });
    runner.post([] { throw std::runtime_error("never thrown"); });
    // The owner waiting for the work is woken by the failure.
    EXPECT_FALSE(runner.drain());
    EXPECT_TRUE(runner.worker.finished());
    for (int call = 0; call < 2; ++call) {
        try {
            runner.worker.rethrowError();
            ADD_FAILURE() << "no error rethrown";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "bad input 7");
        }
    }
    // The first error stays; close does not throw.
    runner.worker.fail(std::make_exception_ptr(std::runtime_error("later")));
    runner.worker.close();
    EXPECT_THROW(runner.worker.rethrowError(), std::invalid_argument);
}

// fail, from the loop's callbacks or from outside, ends the worker as a thrown
// error would: the loop's wait returns false and the owner sees the error.
TEST(Worker, FailStopsTheLoopAndKeepsTheFirstError) {
    JobRunner runner;
    runner.post([&] { runner.worker.fail(std::make_exception_ptr(std::runtime_error("first"))); });
    EXPECT_FALSE(runner.drain());
    runner.worker.fail(std::make_exception_ptr(std::logic_error("second")));
    try {
        runner.worker.rethrowError();
        ADD_FAILURE() << "no error rethrown";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "first");
    }
    runner.worker.close();
    EXPECT_TRUE(runner.worker.finished());
}

// A loop that polls with a timed wait still leaves at once when closed.
TEST(Worker, TimedWaitEndsOnCloseAndOnTimeout) {
    std::atomic<int> timeouts{0};
    Gate polled;
    util::Worker worker("poller", [&](util::Worker &w) {
        auto lock = w.lock();
        // A short timeout expires (nothing else can wake this wait)...
        if (!w.waitFor(lock, std::chrono::microseconds(1), [] { return false; })) ++timeouts;
        polled.open();
        // ...a long one is cut short by close.
        while (!w.closing()) w.waitFor(lock, std::chrono::hours(1), [] { return false; });
    });
    polled.wait();
    worker.close();
    EXPECT_EQ(timeouts.load(), 1);
    EXPECT_TRUE(worker.finished());
    EXPECT_EQ(worker.error(), nullptr);
}

TEST(Worker, FatalErrorsEndTheProcessWithTheMessage) {
    EXPECT_DEATH(
        {
            util::Worker worker(
                "fatal", [](util::Worker &) { throw std::runtime_error("the map is corrupt"); },
                util::Worker::OnError::FATAL);
            auto lock = worker.lock();
            worker.wait(lock, [] { return false; });
        },
        "^Lumorix ERROR: the map is corrupt\n");
}

}  // namespace

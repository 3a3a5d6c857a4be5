#include "util/thread_pool.hpp"

#include "util/logging.hpp"
#include "util/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

Future::State::~State() = default;
Processor::~Processor() = default;

void Future::wait() const {
    if (state) state->wait();
}

bool Future::ready() const { return !state || state->ready(); }

bool Future::dropped() const { return state && state->dropped(); }

namespace {

enum Status : int { PENDING = 0, DONE = 1, DROPPED = 2 };

class StateImpl final : public Future::State {
public:
    void wait() override {
        // Fast path: a finished job costs one acquire load.
        if (status.load(std::memory_order_acquire) != PENDING) return;
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return status.load(std::memory_order_relaxed) != PENDING; });
    }

    bool ready() const override { return status.load(std::memory_order_acquire) != PENDING; }

    bool dropped() const override { return status.load(std::memory_order_acquire) == DROPPED; }

    /// Called once, by the worker that ran the job or by the pool that dropped it.
    void finish(Status result) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            status.store(result, std::memory_order_release);
        }
        // The finishing side still holds a handle on this state, so it is alive here.
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<int> status{PENDING};
};

struct Task {
    std::function<void()> job;
    std::shared_ptr<StateImpl> state;
};

class ThreadPool final : public Processor {
public:
    ThreadPool(int threadCount, const std::string &threadName) {
        LUMORIX_CHECK(threadCount >= 1, "a thread pool needs at least 1 thread, got %d", threadCount);
        workers.reserve(std::size_t(threadCount));
        try {
            for (int i = 0; i < threadCount; ++i) {
                workers.emplace_back([this, threadName] {
                    if (!threadName.empty()) setThreadName(threadName);
                    workerLoop();
                });
            }
        } catch (...) {
            // Destroying a joinable std::thread would call std::terminate: stop and
            // join the workers that did start, then report the failure.
            stopAndJoin();
            throw;
        }
    }

    ~ThreadPool() override {
        const std::thread::id self = std::this_thread::get_id();
        for (const std::thread &worker : workers) {
            LUMORIX_CHECK(worker.get_id() != self, "a thread pool cannot be destroyed from one of its own jobs");
        }
        stopAndJoin();
    }

    Future enqueue(const std::function<void()> &job) override {
        auto state = std::make_shared<StateImpl>();
        Task task{job, state};
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!stop) {
                queue.push_back(std::move(task));
                queued = true;
            }
        }
        if (queued) {
            work.notify_one();
        } else {
            // Misuse (enqueue during destruction): the job will never run.
            task.job = nullptr;
            state->finish(DROPPED);
        }
        return Future(std::move(state));
    }

private:
    void workerLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return stop || !queue.empty(); });
            // Stop is tested before the queue: queued tasks are dropped, not run.
            if (stop) return;
            Task task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            run(task.job);
            // Release the job's captured state before the waiters wake, so that a
            // caller of wait sees the captures gone (object pools rely on it).
            task.job = nullptr;
            task.state->finish(DONE);
            task.state.reset();
            lock.lock();
        }
    }

    static void run(const std::function<void()> &job) {
        try {
            job();
        } catch (const std::exception &e) {
            LUMORIX_FATAL("%s", e.what());
        } catch (...) {
            LUMORIX_FATAL("unknown exception escaped a thread pool job");
        }
    }

    // Raises the stop flag and takes the queue in one step, so that no queued job
    // starts after it; drops those jobs (their captures are released, then their
    // waiters) while the running jobs may still run; then joins the workers.
    void stopAndJoin() {
        std::deque<Task> left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            left.swap(queue);
        }
        work.notify_all();
        for (Task &task : left) {
            task.job = nullptr;
            task.state->finish(DROPPED);
        }
        left.clear();
        for (std::thread &worker : workers) {
            if (worker.joinable()) worker.join();
        }
    }

    std::mutex mutex;
    std::condition_variable work;
    std::deque<Task> queue;
    bool stop = false;
    // Declared last: the workers use the members above from their first instruction.
    std::vector<std::thread> workers;
};

}  // namespace

std::unique_ptr<Processor> createThreadPool(int threadCount, const std::string &threadName) {
    return std::make_unique<ThreadPool>(threadCount, threadName);
}

}  // namespace util

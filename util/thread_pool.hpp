#ifndef LUMORIX_UTIL_THREAD_POOL_HPP
#define LUMORIX_UTIL_THREAD_POOL_HPP

// Task processors: hand a job to a processor, get back a Future that tells when
// the job has run. The one implementation is a fixed-size pool of worker threads
// made by createThreadPool.

#include <functional>
#include <memory>
#include <string>

namespace util {

/// Handle on the completion of one job. Copyable; copies share one state, and
/// any number of threads may wait on the same state at once.
///
/// A job ends in one of two ways: it ran (wait returns after the job returned)
/// or it was dropped because its processor was destroyed before the job
/// started (wait returns as soon as it was dropped, and dropped() tells so).
/// A Future carries no value and no error.
class Future {
public:
    /// Completion state shared by the copies of a Future.
    class State {
    public:
        virtual ~State();
        /// Blocks until the job has returned or was dropped.
        virtual void wait() = 0;
        /// True once the job has returned or was dropped (never blocks).
        virtual bool ready() const = 0;
        /// True when the job was dropped without running (never blocks).
        virtual bool dropped() const = 0;
    };

    /// An empty handle: wait returns at once, ready is true, dropped is false.
    Future() = default;
    explicit Future(std::shared_ptr<State> state) : state(std::move(state)) {}

    /// Blocks until the job has returned, or until it was dropped. After wait
    /// returns, the job's effects are visible to the caller; objects captured by
    /// the job have been released.
    void wait() const;
    /// True once wait would return without blocking.
    bool ready() const;
    /// True when the job will never run: its processor was destroyed first.
    /// Only final once ready() is true.
    bool dropped() const;
    /// False for a default-constructed handle.
    bool valid() const { return bool(state); }

private:
    std::shared_ptr<State> state;
};

/// Runs jobs on its own threads.
///
/// Thread safety: enqueue and Future::wait may be called from any thread at
/// once. A processor must not be destroyed from one of its own jobs (fatal), and
/// nobody may enqueue into a processor while it is being destroyed.
///
/// Destroying a processor lets the jobs that are running finish and drops the
/// queued ones: they never run, and their futures become ready with dropped()
/// true (releasing what the jobs captured) at once, while the running jobs may
/// still run, so no waiter hangs.
///
/// A job must handle its own failures: an exception escaping a job prints
/// "Lumorix ERROR: <what>" on standard error and ends the process with abort.
class Processor {
public:
    virtual ~Processor();
    /// Copies the job into the queue and returns a handle on its completion.
    /// Blocks only to take the processor's lock. An empty job is fatal when it
    /// is run (std::bad_function_call).
    virtual Future enqueue(const std::function<void()> &job) = 0;
};

/// A pool of `threadCount` (at least 1, fatal otherwise) worker threads, all
/// started when this returns. Jobs start in enqueue order; with one thread they
/// also finish in that order. Each enqueue allocates the job copy and one
/// completion state. Workers sleep while the queue is empty.
/// `threadName`, when not empty, names every worker as it starts (cut to 15 bytes).
/// Throws std::system_error when a worker thread cannot be started; the workers
/// already started are then stopped and joined.
std::unique_ptr<Processor> createThreadPool(int threadCount, const std::string &threadName = std::string());

}  // namespace util

#endif

#ifndef LUMORIX_UTIL_PROCESSING_QUEUE_HPP
#define LUMORIX_UTIL_PROCESSING_QUEUE_HPP

// Bounded job queues on one named worker thread, and a read-ahead producer
// built on one.

#include "util/allocator.hpp"
#include "util/checked.hpp"
#include "util/thread_pool.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

/// Runs jobs one at a time, in submission order, on one worker thread named
/// `name`, and never lets more than `maxPending` submitted jobs be unfinished:
/// a producer that gets ahead blocks in enqueue until the oldest of them has
/// returned. The first job of the worker names its thread and counts as one of
/// the `maxPending`.
///
/// With `maxPending` 0 there is no thread: every job runs inside enqueue, in the
/// caller's thread, and what it throws reaches the caller.
///
/// Threads: enqueue may be called from several threads; a producer waiting for
/// a full slot holds the queue's lock, so other producers queue behind it.
/// A job must not enqueue into its own queue when that would wait for a job that
/// has not run yet (its own slot is full, or it asks to wait): that is fatal,
/// since the worker would wait for itself.
///
/// Destruction lets the running job finish and drops the queued ones. An owner
/// that needs every job done enqueues a last (possibly empty) job with `wait`
/// true first.
class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::size_t maxPending, const std::string &name);
    ~BoundedProcessingQueue();
    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    /// Submits the job. With `wait` true, returns only after this job has
    /// returned. An exception escaping a job on the worker thread is fatal.
    void enqueue(const std::function<void()> &job, bool wait = false);

    std::size_t maxPending() const { return ring.size(); }
    const std::string &name() const { return threadName; }

private:
    const std::string threadName;
    // Destroyed in the order processor, ring, mutex: the worker stops before the
    // futures it completes are released. A slot never used holds an empty Future,
    // which is ready.
    std::mutex mutex;
    std::vector<Future> ring;
    std::size_t cursor = 0;
    std::atomic<std::thread::id> workerId{};
    std::unique_ptr<Processor> processor;
};

/// Read-ahead producer: keeps a ring of max(1, maxPending) pooled objects that
/// its worker fills in the background with `produce`, and hands them out in
/// production order. With `maxPending` 0 the objects are filled in the
/// consumer's thread, one ahead.
///
/// `produce` fills one object and returns false when it could not; `onFailure`
/// then treats that object (for example clears it), and it is still handed out
/// in its turn. `produce` is required, and `onFailure` whenever `produce` can
/// fail (an empty function called on the worker is fatal).
///
/// The objects come from an Allocator named `name` made with `factory` and an
/// initial count of max(1, maxPending); an object returns to it when the
/// consumer drops its handle. With the consumer holding only the object it got
/// last, max(1, maxPending) + 1 objects are held at once and the pool stops at
/// max(1, maxPending) + 5 objects; each further object the consumer keeps costs
/// one more.
///
/// Threads: next is called from one consumer thread; produce and onFailure run
/// on the worker and get objects that the consumer does not hold.
/// Destruction stops the worker first (the running job finishes, the queued ones
/// are dropped); only then are the ring, the pool and the functions released.
template <class T>
class BoundedInputQueue {
public:
    BoundedInputQueue(std::size_t maxPending, const std::string &name, std::function<std::unique_ptr<T>()> factory,
                      std::function<bool(T &)> produce, std::function<void(T &)> onFailure,
                      AllocatorReport report = AllocatorReport::PRINT)
        : produce(std::move(produce)),
          onFailure(std::move(onFailure)),
          pool(std::move(factory), name, depthOf(maxPending), 5, 100, report),
          queue(maxPending, name) {}

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    /// The next object in production order, already produced (or treated by
    /// onFailure). Blocks until it is.
    std::shared_ptr<T> next() {
        if (ring.empty()) {
            const std::size_t depth = depthOf(queue.maxPending());
            ring.reserve(depth);
            for (std::size_t i = 0; i < depth; ++i) {
                ring.push_back(pool.next());
                startJob(ring.back());
            }
        }
        std::shared_ptr<T> &entry = util::at(ring, index);
        std::shared_ptr<T> result = std::move(entry);
        entry = pool.next();
        // Takes the queue slot of the job that produced `result`, so this waits
        // until that job has returned.
        startJob(entry);
        index = (index + 1) % ring.size();
        return result;
    }

    /// The pool behind the queue (for diagnostics: its size and held count).
    /// Read it from the consumer thread only.
    const Allocator<T> &objectPool() const { return pool; }

private:
    static std::size_t depthOf(std::size_t maxPending) { return maxPending > 0 ? maxPending : 1; }

    void startJob(std::shared_ptr<T> object) {
        queue.enqueue(
            [this, object = std::move(object)] {
                if (!produce(*object)) onFailure(*object);
            },
            false);
    }

    std::function<bool(T &)> produce;
    std::function<void(T &)> onFailure;
    Allocator<T> pool;
    std::vector<std::shared_ptr<T>> ring;
    std::size_t index = 0;
    // Declared last so that it is destroyed first: the worker must stop before
    // the functions, the pool and the ring it uses go away.
    BoundedProcessingQueue queue;
};

}  // namespace util

#endif

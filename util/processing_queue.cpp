#include "util/processing_queue.hpp"

#include "util/logging.hpp"
#include "util/thread.hpp"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t maxPending, const std::string &name)
    : threadName(name), ring(maxPending) {
    if (maxPending == 0) return;
    processor = createThreadPool(1);
    // The naming job takes slot 0, so the first user job takes slot 1 modulo maxPending.
    enqueue(
        [this] {
            workerId.store(std::this_thread::get_id(), std::memory_order_release);
            setThreadName(threadName);
        },
        false);
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
    // Stop the worker before the futures and the lock go away (the members would
    // be destroyed in this order anyway; being explicit keeps it so).
    processor.reset();
}

void BoundedProcessingQueue::enqueue(const std::function<void()> &job, bool wait) {
    if (!processor) {
        job();
        return;
    }
    const bool onWorker = std::this_thread::get_id() == workerId.load(std::memory_order_acquire);
    LUMORIX_CHECK(!(onWorker && wait), "a job of queue `%s` waits for a job of its own queue", threadName.c_str());

    std::unique_lock<std::mutex> lock(mutex);
    Future &slot = util::at(ring, cursor);
    // On the worker, an unfinished job in this slot runs after the calling job:
    // waiting for it would never return.
    LUMORIX_CHECK(!(onWorker && !slot.ready()), "a job of queue `%s` enqueued into its own full queue",
                  threadName.c_str());
    // The job submitted maxPending submissions ago; holding the lock keeps other
    // producers behind this one.
    slot.wait();
    slot = processor->enqueue(job);
    cursor = (cursor + 1) % ring.size();
    if (wait) {
        const Future mine = slot;
        lock.unlock();
        mine.wait();
    }
}

}  // namespace util

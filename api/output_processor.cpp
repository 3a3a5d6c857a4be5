#include "api/output_processor.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lumorix/mapping.hpp"
#include "lumorix/vio_output.hpp"
#include "util/logging.hpp"
#include "util/thread.hpp"

namespace api {

namespace {

/// A fixed-capacity ring of shared pointers. Every field is guarded by `mutex`;
/// pushing and popping move pointers and never allocate.
template <class T>
class RingBuffer {
public:
    RingBuffer(std::size_t capacity, bool overwrite) : slots(capacity), overwrite(overwrite) {}

    enum class Pushed { QUEUED, DISCARDED_OLDEST, REFUSED };

    /// Queues `entry`; in overwrite mode a full buffer discards its oldest
    /// entry, which is handed to `discarded` when given. REFUSED once closed
    /// (the entry is not queued).
    Pushed push(std::shared_ptr<T> entry, std::shared_ptr<T> *discarded = nullptr) {
        std::shared_ptr<T> released;  // dropped after the lock
        Pushed result = Pushed::QUEUED;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (closed) return Pushed::REFUSED;
            if (overwrite) {
                if (count == slots.size()) {
                    readIndex = (readIndex + 1) % slots.size();
                    result = Pushed::DISCARDED_OLDEST;
                } else {
                    ++count;
                }
            } else {
                condition.wait(lock, [this] { return count < slots.size() || closed; });
                if (closed) return Pushed::REFUSED;
                ++count;
            }
            released = std::move(slots[writeIndex]);
            slots[writeIndex] = std::move(entry);
            writeIndex = (writeIndex + 1) % slots.size();
        }
        condition.notify_all();
        if (discarded) *discarded = std::move(released);
        return result;
    }

    /// The oldest entry, waiting for one; empty once the buffer is closed
    /// (entries still queued then are not handed out).
    std::shared_ptr<T> pop() {
        std::shared_ptr<T> entry;
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return count > 0 || closed; });
            if (closed) return nullptr;
            entry = std::move(slots[readIndex]);
            readIndex = (readIndex + 1) % slots.size();
            --count;
        }
        condition.notify_all();
        return entry;
    }

    bool hasEntriesOrClosed() {
        std::lock_guard<std::mutex> lock(mutex);
        return count > 0 || closed;
    }

    /// Closes the buffer and returns the entries still queued, oldest first.
    std::vector<std::shared_ptr<T>> close() {
        std::vector<std::shared_ptr<T>> queued;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            for (std::size_t i = 0; i < count; ++i) queued.push_back(std::move(slots[(readIndex + i) % slots.size()]));
            count = 0;
            slots.clear();
        }
        condition.notify_all();
        return queued;
    }

private:
    std::vector<std::shared_ptr<T>> slots;
    std::size_t writeIndex = 0;
    std::size_t readIndex = 0;
    std::size_t count = 0;
    bool closed = false;
    std::mutex mutex;
    std::condition_variable condition;
    const bool overwrite;
};

void reportCallbackException() {
    try {
        throw;
    } catch (const std::exception &e) {
        util::warn("output callback threw: %s", e.what());
    } catch (...) {
        util::warn("output callback threw: unknown exception");
    }
}

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(std::size_t vioCapacity, std::size_t mapperCapacity, bool overwrite, bool separateThreads)
        : vioBuffer(vioCapacity, overwrite), mapperBuffer(mapperCapacity, overwrite), separateThreads(separateThreads) {
        if (separateThreads) {
            firstThread = std::thread([this] {
                util::setThreadName("vioOutput");
                while (deliverVio()) {
                }
            });
            secondThread = std::thread([this] {
                util::setThreadName("mapperOutput");
                while (deliverMapper()) {
                }
            });
        } else {
            firstThread = std::thread([this] { deliverAll(); });
        }
    }

    ~OutputProcessorImpl() override {
        std::vector<std::shared_ptr<MapperOutputTask>> undelivered;
        {
            std::lock_guard<std::mutex> lock(sharedMutex);
            undelivered = mapperBuffer.close();
            vioBuffer.close();
        }
        sharedCondition.notify_all();
        if (firstThread.joinable()) firstThread.join();
        if (secondThread.joinable()) secondThread.join();
        // Tasks still queued are not delivered, but their completions run (in
        // queue order, after every delivered one): the mapper's shutdown waits
        // for its final task.
        for (const auto &task : undelivered) complete(*task);
        // A producer woken from a full queue by the close is still inside this
        // object: let it leave before the members go.
        std::unique_lock<std::mutex> lock(producersMutex);
        producersIdle.wait(lock, [this] { return producers == 0; });
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        const ProducerScope scope(*this);
        if (!hasMapperOutputCallback()) {
            // Nothing to deliver to: the task is complete at once.
            complete(*task);
            return;
        }
        std::shared_ptr<MapperOutputTask> discarded;
        const auto queued = task;
        switch (mapperBuffer.push(std::move(task), &discarded)) {
        case RingBuffer<MapperOutputTask>::Pushed::QUEUED: break;
        case RingBuffer<MapperOutputTask>::Pushed::DISCARDED_OLDEST:
            util::warn("Discarding mapper output! You are not reading outputs fast enough.");
            // A discarded output leaves its work to the next delivered one,
            // except the final output, after which none comes.
            if (discarded && discarded->output && discarded->output->finalMap) complete(*discarded);
            break;
        case RingBuffer<MapperOutputTask>::Pushed::REFUSED: complete(*queued); break;
        }
        notifyAllOutputThread();
    }

    void addVioOutput(std::shared_ptr<const lumorix::VioOutput> output) override {
        // Not under the callback mutex: a producer must not wait for a running
        // callback (in overwrite mode it never waits for the caller at all).
        const ProducerScope scope(*this);
        if (!hasVioCallback.load(std::memory_order_acquire)) return;
        if (vioBuffer.push(std::move(output)) == RingBuffer<const lumorix::VioOutput>::Pushed::DISCARDED_OLDEST) {
            util::warn("Discarding output! You are not reading outputs fast enough.");
        }
        notifyAllOutputThread();
    }

    void setVioOutputCallback(VioCallback callback) override {
        if (vioCallbackThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            // Called from inside the VIO callback, whose thread holds the
            // callback mutex: replace the callback once it returns.
            pendingVioCallback = std::move(callback);
            hasPendingVioCallback = true;
            return;
        }
        VioCallback old;
        std::lock_guard<std::mutex> lock(callbackMutex);
        old.swap(vioCallback);
        vioCallback = std::move(callback);
        hasVioCallback.store(bool(vioCallback), std::memory_order_release);
    }

    void setMapperOutputCallback(MapperCallback callback) override {
        auto shared = callback ? std::make_shared<const MapperCallback>(std::move(callback)) : nullptr;
        std::lock_guard<std::mutex> lock(mapperCallbackMutex);
        mapperCallback.swap(shared);
    }

    bool hasMapperOutputCallback() override {
        std::lock_guard<std::mutex> lock(mapperCallbackMutex);
        return mapperCallback != nullptr;
    }

    bool onDeliveryThread() const override {
        // The threads are started by the constructor and joined by the
        // destructor only: their ids stand still in between.
        const std::thread::id self = std::this_thread::get_id();
        return self == firstThread.get_id() || self == secondThread.get_id();
    }

private:
    /// Counts a producer call in and out.
    class ProducerScope {
    public:
        explicit ProducerScope(OutputProcessorImpl &processor) : processor(processor) {
            std::lock_guard<std::mutex> lock(processor.producersMutex);
            ++processor.producers;
        }
        ~ProducerScope() {
            std::lock_guard<std::mutex> lock(processor.producersMutex);
            if (--processor.producers == 0) processor.producersIdle.notify_all();
        }

    private:
        OutputProcessorImpl &processor;
    };

    // In single-thread mode the delivery thread checks both buffers under the
    // shared mutex before it waits; taking that mutex before notifying makes a
    // push between its check and its wait impossible to miss.
    void notifyAllOutputThread() {
        if (separateThreads) return;
        { std::lock_guard<std::mutex> lock(sharedMutex); }
        sharedCondition.notify_one();
    }

    bool deliverVio() {
        std::shared_ptr<const lumorix::VioOutput> output = vioBuffer.pop();
        if (!output) return false;
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (vioCallback) {
            vioCallbackThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
            try {
                vioCallback(std::move(output));
            } catch (...) {
                reportCallbackException();
            }
            vioCallbackThread.store(std::thread::id(), std::memory_order_relaxed);
            if (hasPendingVioCallback) {
                hasPendingVioCallback = false;
                vioCallback = std::move(pendingVioCallback);
                pendingVioCallback = nullptr;
                hasVioCallback.store(bool(vioCallback), std::memory_order_release);
            }
        }
        return true;
    }

    bool deliverMapper() {
        std::shared_ptr<MapperOutputTask> task = mapperBuffer.pop();
        if (!task) return false;
        std::shared_ptr<const MapperCallback> callback;
        {
            std::lock_guard<std::mutex> lock(mapperCallbackMutex);
            callback = mapperCallback;
        }
        try {
            if (callback) (*callback)(task->output);
        } catch (...) {
            reportCallbackException();
        }
        complete(*task);
        return true;
    }

    static void complete(const MapperOutputTask &task) {
        try {
            if (task.onDelivered) task.onDelivered();
        } catch (...) {
            reportCallbackException();
        }
    }

    void deliverAll() {
        util::setThreadName("allOutput");
        bool vioActive = true;
        bool mapperActive = true;
        while (vioActive || mapperActive) {
            {
                std::unique_lock<std::mutex> lock(sharedMutex);
                sharedCondition.wait(lock, [this] {
                    return vioBuffer.hasEntriesOrClosed() || mapperBuffer.hasEntriesOrClosed();
                });
            }
            if (vioActive && vioBuffer.hasEntriesOrClosed() && !deliverVio()) vioActive = false;
            if (mapperActive && mapperBuffer.hasEntriesOrClosed() && !deliverMapper()) mapperActive = false;
        }
    }

    RingBuffer<const lumorix::VioOutput> vioBuffer;
    RingBuffer<MapperOutputTask> mapperBuffer;
    const bool separateThreads;
    VioCallback vioCallback;
    /// Guards vioCallback; held while the VIO callback runs.
    std::mutex callbackMutex;
    /// Shared so that a running mapper callback survives its replacement;
    /// guarded by its own mutex (never held while a callback runs).
    std::shared_ptr<const MapperCallback> mapperCallback;
    std::mutex mapperCallbackMutex;
    /// Whether a VIO callback is set, for producers (written under callbackMutex).
    std::atomic<bool> hasVioCallback{false};
    /// The thread running the VIO callback (default id when none), and a
    /// replacement the callback asked for; both touched only by that thread
    /// while it holds the callback mutex.
    std::atomic<std::thread::id> vioCallbackThread{};
    VioCallback pendingVioCallback;
    bool hasPendingVioCallback = false;
    std::thread firstThread;
    std::thread secondThread;
    std::mutex sharedMutex;
    std::condition_variable sharedCondition;
    /// Producer calls in progress.
    std::mutex producersMutex;
    std::condition_variable producersIdle;
    int producers = 0;
};

}  // namespace

std::unique_ptr<OutputProcessor> OutputProcessor::create(std::size_t vioCapacity, std::size_t mapperCapacity,
                                                         bool overwrite, bool separateThreads) {
    LUMORIX_CHECK(vioCapacity >= 1, "odometry.vioOutputQueueSize must be at least 1");
    LUMORIX_CHECK(mapperCapacity >= 1, "odometry.mapperOutputQueueSize must be at least 1");
    return std::make_unique<OutputProcessorImpl>(vioCapacity, mapperCapacity, overwrite, separateThreads);
}

}  // namespace api

#include "bindings.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <Python.h>

#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "util/logging.hpp"
#include "util/thread.hpp"

namespace bindings {

namespace {

struct LiveObject {
    std::weak_ptr<void> alive;
    const void *object;
    std::function<void()> close;
    // The fork generation and process that made it.
    unsigned generation;
    long process;
};

std::mutex liveMutex;
std::vector<LiveObject> &liveObjects() {
    static auto *objects = new std::vector<LiveObject>();  // outlives static destruction
    return *objects;
}

/// The threads closing objects dropped on one of their own threads, counted
/// while they run. Never destroyed: such a thread may run at the process's end.
struct ClosingElsewhere {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;  // mutex
};

ClosingElsewhere &closingElsewhere() {
    static auto *closing = new ClosingElsewhere();
    return *closing;
}

// The threads that held these locks, and the closing threads, are not in a
// forked child: the locks are taken across the fork.
void beforeFork() {
    liveMutex.lock();
    closingElsewhere().mutex.lock();
}
void afterForkInParent() {
    closingElsewhere().mutex.unlock();
    liveMutex.unlock();
}
void afterForkInChild() {
    ClosingElsewhere &closing = closingElsewhere();
    closing.running = 0;
    closing.mutex.unlock();
    liveMutex.unlock();
}

struct ForkHandler {
    ForkHandler() { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); }
};
const ForkHandler forkHandler;

/// Closes, with the interpreter lock released, the objects of this process
/// still alive, and forgets them.
void closeListed() {
    std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> live;
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        const unsigned generation = interpreterGate::forkGeneration();
        for (const LiveObject &o : liveObjects()) {
            if (o.generation != generation) continue;  // made before a fork: its threads are not here
            if (std::shared_ptr<void> object = o.alive.lock()) live.emplace_back(std::move(object), o.close);
        }
    }
    for (auto &entry : live) detail::closeWithoutLock(entry.second);
    // The references taken here are dropped with the lock held: the objects
    // are closed, so their deleters do not wait for callbacks.
    live.clear();
}

}  // namespace

namespace detail {

void listLiveObject(std::weak_ptr<void> alive, const void *object, std::function<void()> close) {
    std::lock_guard<std::mutex> lock(liveMutex);
    auto &objects = liveObjects();
    // Forget the objects that are gone, so that the list does not grow.
    objects.erase(std::remove_if(objects.begin(), objects.end(), [](const LiveObject &o) { return o.alive.expired(); }),
                  objects.end());
    objects.push_back({std::move(alive), object, std::move(close), interpreterGate::forkGeneration(), long(getpid())});
}

void closeWithoutLock(const std::function<void()> &close) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        LockReleased release;
        close();
    } else {
        close();
    }
}

void closeElsewhere(std::function<void()> work) {
    ClosingElsewhere &closing = closingElsewhere();
    {
        std::lock_guard<std::mutex> lock(closing.mutex);
        ++closing.running;
    }
    auto run = [work = std::move(work)]() {
        util::setThreadName("closeElsewhere");
        try {
            work();
        } catch (...) {
            util::writeError(std::current_exception(), "closing an object dropped inside its own callback");
        }
        ClosingElsewhere &closing = closingElsewhere();
        std::lock_guard<std::mutex> lock(closing.mutex);
        if (--closing.running == 0) closing.ended.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error &e) {
        // It stays open for the rest of the process.
        util::warn("no thread to close an object dropped inside its own callback (%s); it is left open.", e.what());
        std::lock_guard<std::mutex> lock(closing.mutex);
        if (--closing.running == 0) closing.ended.notify_all();
    }
}

void reportCollectionError() {
    util::writeError(std::current_exception(), "closing an object the cycle collector found unreachable");
}

}  // namespace detail

long madeByParent(const void *object) {
    std::lock_guard<std::mutex> lock(liveMutex);
    const auto &objects = liveObjects();
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if (it->object != object || it->alive.expired()) continue;
        return it->generation != interpreterGate::forkGeneration() ? it->process : 0;
    }
    return 0;
}

void refuseInherited(const void *object, const char *operation) {
    if (const long parent = madeByParent(object)) {
        throw std::runtime_error(std::string("Lumorix SDK:  error: ") + operation +
                                 "() in a forked child: the object was made by process " + std::to_string(parent) +
                                 " before fork(), and its threads are not in this process");
    }
}

void closeLiveObjects() {
    // Their last outputs still reach Python.
    closeListed();
    {
        py::gil_scoped_release release;
        interpreterGate::close();
    }
    // Made meanwhile, by threads that were still running Python.
    closeListed();
    py::gil_scoped_release release;
    ClosingElsewhere &closing = closingElsewhere();
    {
        std::unique_lock<std::mutex> lock(closing.mutex);
        closing.ended.wait(lock, [&closing] { return closing.running == 0; });
    }
    lumorix::Replay::waitForClosingReplays();
}

void shareFrameMutex() {
    static const char *const kKey = "lumorix.mapping.frameMutex";
    if (auto *shared = static_cast<std::mutex *>(py::get_shared_data(kKey))) {
        lumorix::mapping::frameMutexSlot() = shared;
    } else {
        py::set_shared_data(kKey, &lumorix::mapping::frameMutex());
    }
}

}  // namespace bindings

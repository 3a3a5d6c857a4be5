#include "bindings.hpp"

#include <algorithm>
#include <mutex>

#include <Python.h>

#include "lumorix/mapping.hpp"
#include "replay/internal_replay.hpp"

namespace bindings {

namespace {

struct LiveObject {
    std::weak_ptr<void> alive;
    std::function<void()> close;
};

std::mutex liveMutex;
std::vector<LiveObject> &liveObjects() {
    static auto *objects = new std::vector<LiveObject>();  // outlives static destruction
    return *objects;
}

}  // namespace

namespace detail {

void listLiveObject(std::weak_ptr<void> alive, std::function<void()> close) {
    std::lock_guard<std::mutex> lock(liveMutex);
    auto &objects = liveObjects();
    // Forget the objects that are gone, so that the list does not grow.
    objects.erase(std::remove_if(objects.begin(), objects.end(), [](const LiveObject &o) { return o.alive.expired(); }),
                  objects.end());
    objects.push_back({std::move(alive), std::move(close)});
}

void closeWithoutLock(const std::function<void()> &close) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        LockReleased release;
        close();
    } else {
        close();
    }
}

}  // namespace detail

void closeLiveObjects() {
    std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> live;
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        for (const LiveObject &o : liveObjects()) {
            if (std::shared_ptr<void> object = o.alive.lock()) live.emplace_back(std::move(object), o.close);
        }
        liveObjects().clear();
    }
    for (auto &entry : live) detail::closeWithoutLock(entry.second);
    // The references taken here are dropped with the lock held: the objects
    // are closed, so their deleters do not wait for callbacks.
    live.clear();
    // Replays dropped inside their own callbacks are closed on threads of
    // their own, which may still deliver to Python.
    {
        py::gil_scoped_release release;
        replay::awaitReplaysClosingElsewhere();
    }
    // Threads whose replay call has just returned (a daemon thread's
    // runReplay ended by the close above) take the lock back before the
    // interpreter finalizes, when it would end them instead.
    awaitCallsWithoutLock(60.0);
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

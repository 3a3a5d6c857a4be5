#include "util/worker.hpp"

#include <pthread.h>

#include <utility>

#include "util/logging.hpp"
#include "util/thread.hpp"

namespace util {

Worker::Worker(const std::string &name, Body body, OnError onError) : state(std::make_shared<State>()) {
    // The thread holds the state and the body itself, never this object.
    thread = std::thread([state = state, body = std::move(body), onError, name, this] {
        state->threadId.store(std::this_thread::get_id());
        setThreadName(name);
        std::exception_ptr error;
        try {
            body(*this);
        } catch (const std::exception &e) {
            if (onError == OnError::FATAL) LUMORIX_FATAL("%s", e.what());
            error = std::current_exception();
        } catch (...) {
            if (onError == OnError::FATAL) LUMORIX_FATAL("unknown exception escaped the %s thread", name.c_str());
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (error && !state->error) state->error = error;
            state->finished = true;
        }
        state->changed.notify_all();
        // A later thread may be given the same id.
        state->threadId.store(std::thread::id());
    });
    hasClock = pthread_getcpuclockid(thread.native_handle(), &clock) == 0;
}

Worker::~Worker() {
    close();
    // Destroyed on its own thread: the loop is on its way out and ends by
    // itself; its state stays alive with it.
    if (thread.joinable()) thread.detach();
}

void Worker::fail(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (error && !state->error) state->error = std::move(error);
        state->closing = true;
    }
    state->changed.notify_all();
}

void Worker::rethrowError() const {
    if (std::exception_ptr e = error()) std::rethrow_exception(e);
}

std::exception_ptr Worker::error() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->error;
}

double Worker::cpuSeconds() const { return hasClock ? util::cpuSeconds(clock) : 0.0; }

void Worker::stop() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closing = true;
    }
    state->changed.notify_all();
}

void Worker::close() {
    stop();
    if (onWorkerThread()) return;
    std::lock_guard<std::mutex> joining(joinMutex);
    if (thread.joinable()) thread.join();
}

}  // namespace util

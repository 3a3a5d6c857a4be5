#include "bindings.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <Python.h>

#include "util/logging.hpp"
#include "util/string.hpp"

namespace bindings {

namespace {

class KeptThreadState {
public:
    void keep() {
        if (state != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
        py::gil_scoped_acquire gil;
        gil.inc_ref();  // the state outlives this acquisition
        state = PyThreadState_Get();
    }

    ~KeptThreadState() {
        if (state == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
        PyEval_RestoreThread(state);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
    }

private:
    PyThreadState *state = nullptr;
};

}  // namespace

namespace {
thread_local bool inCallback = false;

std::mutex callsMutex;
std::condition_variable callsLeft;
int callsWithoutLock = 0;  // callsMutex
}  // namespace

LockReleased::LockReleased() : mainThread(_PyOS_IsMainThread() != 0) {
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        ++callsWithoutLock;
    }
    state = PyEval_SaveThread();
}

LockReleased::~LockReleased() {
    // The finalizing interpreter ends any other thread that takes the lock
    // (a forced unwind, which would end the process from this destructor).
    if (!mainThread && _Py_IsFinalizing()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state);
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        --callsWithoutLock;
    }
    callsLeft.notify_all();
}

void awaitCallsWithoutLock(double seconds) {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(callsMutex);
    callsLeft.wait_for(lock, std::chrono::duration<double>(seconds), [] { return callsWithoutLock == 0; });
}

bool insideCallback() { return inCallback; }

detail::CallbackScope::CallbackScope() : outer(inCallback) { inCallback = true; }
detail::CallbackScope::~CallbackScope() { inCallback = outer; }

void CallbackFailure::keep(const py::error_already_set &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.load()) return;
    error_ = std::make_shared<py::error_already_set>(error);
    text_ = error.what();
    failed_.store(true);
}

bool CallbackFailure::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_ && !reported_;
}

void CallbackFailure::raiseKept() {
    std::shared_ptr<py::error_already_set> error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reported_) return;
        error = std::move(error_);
    }
    if (error) throw py::error_already_set(*error);
}

void CallbackFailure::reportUnraised() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || reported_) return;
    reported_ = true;
    // The error itself stays: dropping it needs the interpreter lock.
    util::error("a replay callback raised (and close() was not called to raise it): %s", text_.c_str());
}

py::error_already_set detail::currentCallbackError() {
    try {
        throw;
    } catch (const std::exception &e) {
        // A text that is not UTF-8 would raise UnicodeDecodeError in its place.
        PyErr_SetString(PyExc_RuntimeError, util::escapeInvalidUtf8(e.what()).c_str());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a callback");
    }
    return py::error_already_set();
}

void keepThreadState() {
    thread_local KeptThreadState kept;
    kept.keep();
}

}  // namespace bindings

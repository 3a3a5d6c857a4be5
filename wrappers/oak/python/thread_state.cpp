#include "bindings.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <Python.h>

#include "util/logging.hpp"
#include "util/string.hpp"
#include "wrappers/oak/src/interpreter_gate.hpp"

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
        if (state == nullptr) return;
        // Past the closed gate the state is left to the ending process.
        interpreterGate::Entry entry;
        if (!entry) return;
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
}  // namespace

LockReleased::LockReleased() : state(PyEval_SaveThread()) {}

LockReleased::~LockReleased() {
    // Past the closed gate the interpreter is finalizing, and would end this
    // thread inside this destructor (which must not throw): it stays here.
    interpreterGate::Entry entry;
    if (!entry) interpreterGate::park();
    PyEval_RestoreThread(state);
}

bool insideCallback() { return inCallback; }

detail::CallbackScope::CallbackScope() : outer(inCallback) { inCallback = true; }
detail::CallbackScope::~CallbackScope() { inCallback = outer; }

CallbackFailure::~CallbackFailure() {
    if (!error_) return;
    // Dropping the error takes the interpreter lock: through the gate, or
    // left to the ending process.
    interpreterGate::Entry entry;
    if (entry) error_.reset();
    else new std::shared_ptr<py::error_already_set>(std::move(error_));
}

HeldCallable::~HeldCallable() {
    if (!callable_) return;
    interpreterGate::Entry entry;
    if (!entry) {
        callable_.release();  // left to the ending process
        return;
    }
    py::gil_scoped_acquire gil;
    clear();
}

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

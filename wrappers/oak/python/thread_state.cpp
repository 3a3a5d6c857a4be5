#include "bindings.hpp"

#include <Python.h>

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
}  // namespace

bool insideCallback() { return inCallback; }

detail::CallbackScope::CallbackScope() : outer(inCallback) { inCallback = true; }
detail::CallbackScope::~CallbackScope() { inCallback = outer; }

void keepThreadState() {
    thread_local KeptThreadState kept;
    kept.keep();
}

}  // namespace bindings

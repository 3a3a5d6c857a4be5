#ifndef LUMORIX_PYTHON_BINDINGS_HPP
#define LUMORIX_PYTHON_BINDINGS_HPP

// Shared pieces of the extension module `lumorix`: the registration steps of
// the module body, the interpreter-version test and the bridge that turns
// Python callables into SDK callbacks.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "wrappers/oak/src/interpreter_gate.hpp"

namespace lumorix {
class VioOutput;
struct Frame;
namespace mapping {
struct MapperOutput;
}
}  // namespace lumorix

namespace bindings {

namespace py = pybind11;

/// The interpreter series the module was compiled for, "MAJOR.MINOR".
std::string compiledPythonVersion();

/// True when `runtime` (the interpreter's version text) names the series
/// `compiled`: it starts with `compiled` and the next character is not a
/// decimal digit ("3.11.2" for "3.11"; neither "3.110.0" nor "3.1").
bool versionAccepted(const std::string &compiled, const std::string &runtime);

/// The import error text for a refused interpreter.
std::string versionMismatchMessage(const std::string &compiled, const std::string &runtime);

// Registration steps of the module body. Every class is declared (made, with
// its docstring, in the documented order) before any member is registered,
// so that every signature names every bound type by its Python name
// ("lumorix.mapping.MapperOutput", not the C++ type).
void registerValueTypes(py::module_ &m);
void declareOutputs(py::module_ &m);
void declareBitmaps(py::module_ &m);
void declareReplay(py::module_ &m);
void declareMapping(py::module_ &mapping);
void declareDepthai(py::module_ &depthai);
void registerOutputs(py::module_ &m);
void registerBitmaps(py::module_ &m);
void registerReplay(py::module_ &m);
/// The members of the classes of the submodule lumorix.mapping.
void registerMapping(py::module_ &mapping);
/// The members of the classes of the submodule lumorix.depthai.
void registerDepthai(py::module_ &depthai);

/// A class declared on `scope` by a declare step, to register members on.
template <class Class>
Class declaredClass(const py::module_ &scope, const char *name) {
    return py::reinterpret_borrow<Class>(scope.attr(name));
}

/// Points lumorix::mapping::frameMutex() of this extension module at the one
/// mutex every module of this library in the process shares (the first module
/// to ask provides it), so that readers here and a mapper linked into another
/// module exclude each other. Called at import, before any frame is shared.
void shareFrameMutex();

/// A const member function as a callable whose instance argument is a
/// reference. pybind11 binds a member function pointer through a pointer to
/// the instance, which accepts None and calls the member on a null pointer
/// (`lumorix.VioOutput.asJson(None)` would crash); a reference parameter
/// refuses None with the usual argument-mismatch TypeError.
template <class C, class R, class... A>
auto method(R (C::*function)(A...) const) {
    return [function](const C &self, A... args) -> R { return (self.*function)(std::forward<A>(args)...); };
}

/// A property's getter (and setter) as a function whose parameters are named
/// in its signature ("(self: lumorix.VioOutput)"): pybind11 names them only
/// for member pointers, a lambda's would read "arg0". The setter and its
/// value parameter are named after the property `name`, so that a refused
/// value's TypeError names it.
template <class F, class... Extra>
py::cpp_function selfGetter(F &&f, const Extra &...extra) {
    return py::cpp_function(std::forward<F>(f), py::arg("self"), extra...);
}
template <class F>
py::cpp_function selfSetter(const char *name, F &&f) {
    return py::cpp_function(std::forward<F>(f), py::name(name), py::arg("self"), py::arg(name));
}

/// def_readwrite whose setter is named after the property, and so is its
/// value parameter: a refused value raises "useStereo(): incompatible
/// function arguments ... (self: ..., useStereo: bool)", where pybind11's
/// own setter would name neither (an unnamed function of "arg0").
template <class Class, class C, class D, class... Extra>
Class &readwrite(Class &cls, const char *name, D C::*member, const Extra &...extra) {
    py::cpp_function getter([member](const C &self) -> const D & { return self.*member; }, py::is_method(cls));
    py::cpp_function setter([member](C &self, const D &value) { self.*member = value; }, py::is_method(cls),
                            py::name(name), py::arg(name));
    cls.def_property(name, getter, setter, py::return_value_policy::reference_internal, extra...);
    return cls;
}

/// Objects that own SDK threads which call into Python (replays, device
/// sessions) are handed to Python through this: the returned holder closes
/// the object before deleting it, with the interpreter lock released when the
/// deleting thread holds it, so dropping the last reference while a callback
/// waits for the lock cannot deadlock. Dropped on one of the object's own
/// threads (`onOwnThread` true: inside a hook or callback that its close
/// would wait for), it is closed and deleted on a thread of its own, which
/// the exit hook waits for. The object is also listed for the module's exit
/// hook, which closes every object still alive when the interpreter shuts
/// down. In a forked child an object made before the fork is never closed
/// nor deleted (its threads are not there): it is left to the process's end.
/// `close` must be safe to call more than once.
template <class T>
std::shared_ptr<T> closingHolder(std::unique_ptr<T> object, bool (*onOwnThread)() = nullptr);

/// The module's exit hook (registered with atexit): closes, with the
/// interpreter lock released, every object made by closingHolder that is
/// still alive (their last outputs still reach Python), then closes the
/// interpreter gate and waits for the entries inside it, closes the objects
/// made meanwhile, and waits for the objects being closed on threads of their
/// own (lumorix::Replay::waitForClosingReplays for the replays): after it no
/// thread of the module takes the lock. Objects made before a fork, in the
/// child, are passed by.
void closeLiveObjects();

/// The id of the process that made `object` (a live object of
/// closingHolder) when that was before a fork, in another process; 0 when it
/// was made in this process.
long madeByParent(const void *object);
/// Throws std::runtime_error for `operation` (the Python method's name) on
/// an object made by a parent process before fork: its threads are not in
/// this one.
void refuseInherited(const void *object, const char *operation);

namespace detail {
/// Lists `close` of `object` for closeLiveObjects while `alive` has not
/// expired.
void listLiveObject(std::weak_ptr<void> alive, const void *object, std::function<void()> close);
/// Runs `close` with the interpreter lock released if this thread holds it.
void closeWithoutLock(const std::function<void()> &close);
/// Runs `work` (the close and deletion of an object dropped on one of its own
/// threads) on a new thread, which the exit hook waits for.
void closeElsewhere(std::function<void()> work);

/// `value`, which holds Python references (and takes the interpreter lock to
/// drop them), kept on the heap and dropped through the interpreter gate:
/// past the closed gate it is left to the ending process.
template <class T>
std::shared_ptr<const T> heldThroughGate(T value) {
    return std::shared_ptr<const T>(new T(std::move(value)), [](const T *p) {
        interpreterGate::Entry entry;
        if (entry) delete p;
    });
}
}  // namespace detail

template <class T>
std::shared_ptr<T> closingHolder(std::unique_ptr<T> object, bool (*onOwnThread)()) {
    const unsigned generation = interpreterGate::forkGeneration();
    std::shared_ptr<T> holder(object.release(), [generation, onOwnThread](T *p) {
        if (interpreterGate::forkGeneration() != generation) return;
        if (onOwnThread && onOwnThread()) {
            detail::closeElsewhere([p] {
                p->close();
                delete p;
            });
            return;
        }
        detail::closeWithoutLock([p] { p->close(); });
        detail::closeWithoutLock([p] { delete p; });
    });
    T *raw = holder.get();
    detail::listLiveObject(holder, raw, [raw] { raw->close(); });
    return holder;
}

using VioCallback = std::function<void(std::shared_ptr<const lumorix::VioOutput>)>;
using ExtendedVioCallback =
    std::function<void(std::shared_ptr<const lumorix::VioOutput>, const std::vector<std::shared_ptr<const lumorix::Frame>> &)>;
using MapperCallback = std::function<void(std::shared_ptr<const lumorix::mapping::MapperOutput>)>;

/// Gives the calling thread, when it is not a Python thread, a Python thread
/// state that it keeps until it ends, so that each callback on an SDK thread
/// costs one interpreter-lock acquisition and not the creation and teardown of
/// a thread state (with its frame stack) as well. A thread that ends while the
/// interpreter runs takes the lock once more to drop its state: SDK objects
/// whose threads call into Python are destroyed with the lock released, as
/// they must be anyway because a callback may be waiting for it.
void keepThreadState();

/// Gives up the interpreter lock for a call into the SDK that may wait (a
/// replay's run, close or setters), as gil_scoped_release does, and takes it
/// back through the interpreter gate (wrappers/oak/src/interpreter_gate.hpp).
/// A thread that comes back once the exit hook has closed the gate would be
/// ended by the finalizing interpreter inside this destructor, which must not
/// throw: it parks there, without the lock, until the process ends.
class LockReleased {
public:
    LockReleased();
    ~LockReleased();
    LockReleased(const LockReleased &) = delete;
    LockReleased &operator=(const LockReleased &) = delete;

private:
    PyThreadState *state;
};

/// True while this thread runs a callback made by reportingCallback. Calls
/// that would wait for the SDK's delivery threads (a replay's runReplay)
/// refuse to run there: the thread they would wait for is this one. (A
/// replay's close() there only asks the replay to stop.)
bool insideCallback();

namespace detail {
/// Marks this thread as inside a callback for its lifetime.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    bool outer;
};
}  // namespace detail

/// The first exception raised by a Python callback of one replay, kept for
/// the call that waits for the replay (runReplay, close) to raise. Once one
/// is kept the replay's callbacks are no longer called. Shared by the
/// callbacks (on SDK threads) and the replay's Python object. One that no
/// call raised is written to standard error when the replay goes.
class CallbackFailure {
public:
    CallbackFailure() = default;
    ~CallbackFailure();
    CallbackFailure(const CallbackFailure &) = delete;
    CallbackFailure &operator=(const CallbackFailure &) = delete;

    /// True once a callback has raised; any thread.
    bool failed() const { return failed_.load(); }
    /// Keeps `error` when it is the first. The interpreter lock is held.
    void keep(const py::error_already_set &error);
    /// True while a kept exception has been neither raised nor reported.
    bool pending();
    /// Raises the kept exception, once; returns when there is none. The
    /// interpreter lock is held.
    void raiseKept();
    /// Writes a kept exception that was never raised to standard error, once
    /// (for a replay that goes without a call to raise it). No interpreter
    /// lock needed.
    void reportUnraised();

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::shared_ptr<py::error_already_set> error_;
    // Its text with the traceback, made while the interpreter lock was held.
    std::string text_;
    bool reported_ = false;  // written to standard error
};

namespace detail {
/// The Python error of the exception being handled (a Python exception, or a
/// C++ one as RuntimeError), fetched with the interpreter lock held.
py::error_already_set currentCallbackError();
}  // namespace detail

/// Wraps a callback converted from a Python callable (pybind11's function
/// conversion: each call takes the interpreter lock, its destruction takes it
/// to drop the callable) so that no exception leaves it, and so that its
/// calls and its destruction pass the interpreter gate. With a `failure`, the first exception is kept there (and the
/// later calls do nothing) for the caller waiting for the replay to raise;
/// without one, a Python exception goes to sys.unraisablehook with its
/// traceback, `where` as the context, and the caller goes on. An empty
/// callback (Python None) stays empty, which the SDK setters read as "no
/// callback".
template <class... Args>
std::function<void(Args...)> reportingCallback(std::function<void(Args...)> callback, const char *where,
                                               std::shared_ptr<CallbackFailure> failure = nullptr) {
    if (!callback) return {};
    return [callback = detail::heldThroughGate(std::move(callback)), where,
            failure = std::move(failure)](Args... args) {
        if (failure && failure->failed()) return;
        // Past the closed gate the callback is not called: the process ends.
        interpreterGate::Entry entry;
        if (!entry) return;
        keepThreadState();
        detail::CallbackScope scope;
        try {
            (*callback)(std::forward<Args>(args)...);
        } catch (py::error_already_set &error) {
            py::gil_scoped_acquire gil;
            if (failure) failure->keep(error);
            else error.discard_as_unraisable(where);
        } catch (const std::exception &) {
            // A conversion of the arguments that failed (pybind11's cast
            // errors); without a failure to keep it, it is reported as above.
            py::gil_scoped_acquire gil;
            py::error_already_set error = detail::currentCallbackError();
            if (failure) failure->keep(error);
            else error.discard_as_unraisable(where);
        }
    };
}

}  // namespace bindings

#endif

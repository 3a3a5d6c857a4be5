#ifndef LUMORIX_PYTHON_BINDINGS_HPP
#define LUMORIX_PYTHON_BINDINGS_HPP

// Shared pieces of the extension module `lumorix`: the registration steps of
// the module body, the interpreter-version test and the bridge that turns
// Python callables into SDK callbacks.

#include <atomic>
#include <functional>
#include <initializer_list>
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
/// An object that the cycle collector finds unreachable is closed the same
/// way (closeCollected) before the cycle is cleared.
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

template <class Signature>
struct PythonCallback;
/// The Python callables given for these callbacks (see PythonCallback).
using VioCallable = PythonCallback<void(std::shared_ptr<const lumorix::VioOutput>)>;
using ExtendedVioCallable = PythonCallback<void(std::shared_ptr<const lumorix::VioOutput>,
                                                const std::vector<std::shared_ptr<const lumorix::Frame>> &)>;
using MapperCallable = PythonCallback<void(std::shared_ptr<const lumorix::mapping::MapperOutput>)>;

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

namespace detail {
/// Runs `invoke` (a call into Python) as a callback of the SDK: through the
/// interpreter gate, so that no exception leaves it. With a `failure`, the
/// first exception is kept there (and the later calls do nothing) for the
/// caller waiting for the replay to raise; without one, a Python exception
/// goes to sys.unraisablehook with its traceback, `where` as the context, and
/// the caller goes on.
template <class Invoke>
void deliverCallback(const char *where, const std::shared_ptr<CallbackFailure> &failure, const Invoke &invoke) {
    if (failure && failure->failed()) return;
    // Past the closed gate the callback is not called: the process ends.
    interpreterGate::Entry entry;
    if (!entry) return;
    keepThreadState();
    detail::CallbackScope scope;
    try {
        invoke();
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
}
}  // namespace detail

/// Wraps a callback converted from a Python callable (pybind11's function
/// conversion: each call takes the interpreter lock, its destruction takes it
/// to drop the callable) so that no exception leaves it, and so that its
/// calls and its destruction pass the interpreter gate (see
/// detail::deliverCallback). An empty callback (Python None) stays empty,
/// which the SDK setters read as "no callback". The callable stays out of
/// sight of the cycle collector: objects that the collector must be able to
/// free hold a HeldCallable instead.
template <class... Args>
std::function<void(Args...)> reportingCallback(std::function<void(Args...)> callback, const char *where,
                                               std::shared_ptr<CallbackFailure> failure = nullptr) {
    if (!callback) return {};
    return [callback = detail::heldThroughGate(std::move(callback)), where,
            failure = std::move(failure)](Args... args) {
        detail::deliverCallback(where, failure, [&] { (*callback)(std::forward<Args>(args)...); });
    };
}

/// A Python callable that a replay, session or pipeline holds for the SDK
/// to call, visited by Python's cycle collector through the Python object
/// that owns it (traverseCallables) and dropped when that object is
/// collected: a callback that is a bound method of the object holding the
/// replay or session (`self.on_output`) does not keep that object alive. Each HeldCallable is
/// owned by one Python object; the SDK's copies of the callback share it.
/// The interpreter lock guards the reference: it is set, read, visited and
/// dropped with the lock held.
class HeldCallable {
public:
    explicit HeldCallable(py::object callable) : callable_(std::move(callable)) {}
    /// Takes the interpreter lock through the gate to drop the reference;
    /// past the closed gate it is left to the ending process.
    ~HeldCallable();
    HeldCallable(const HeldCallable &) = delete;
    HeldCallable &operator=(const HeldCallable &) = delete;

    /// The callable (a new reference), or an empty object once dropped.
    py::object get() const { return callable_; }
    /// Calls Py_VISIT's `visit` on the callable.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(callable_.ptr());
        return 0;
    }
    /// Drops the reference; the calls from then on do nothing.
    void clear() {
        // Emptied before the reference goes: dropping it may run Python code.
        py::object dropped = std::move(callable_);
    }

private:
    py::object callable_;
};

/// A Python callable given for a callback of signature `Signature`, as
/// pybind11 converts it to std::function (the same checks, the same
/// "Callable[[...], None]" in signatures) but kept as the Python object, so
/// that its one reference is a HeldCallable's. Empty for None.
template <class Signature>
struct PythonCallback {
    py::object callable;
    explicit operator bool() const { return bool(callable); }
};

/// The SDK callback that calls a HeldCallable (see reportingCallback).
/// A named type: the callback's std::function gives it back (target()).
template <class... Args>
struct HeldCallableBridge {
    std::shared_ptr<HeldCallable> held;
    const char *where;
    std::shared_ptr<CallbackFailure> failure;

    void operator()(Args... args) const {
        detail::deliverCallback(where, failure, [&] {
            py::gil_scoped_acquire gil;
            // A new reference: the owner's collection may drop the held one
            // while this call runs.
            py::object callable = held->get();
            if (callable) callable(std::forward<Args>(args)...);
        });
    }
};

/// The SDK callback of `callback` (empty for None), with its HeldCallable in
/// `held` (null for None) for the owning Python object to visit. The
/// interpreter lock is held.
template <class... Args>
std::function<void(Args...)> reportingCallback(PythonCallback<void(Args...)> callback, const char *where,
                                               std::shared_ptr<HeldCallable> &held,
                                               std::shared_ptr<CallbackFailure> failure = nullptr) {
    held = nullptr;
    if (!callback) return {};
    held = std::make_shared<HeldCallable>(std::move(callback.callable));
    return HeldCallableBridge<Args...>{held, where, std::move(failure)};
}

/// The HeldCallable of a callback made by the reportingCallback above, or
/// null.
template <class... Args>
std::shared_ptr<HeldCallable> heldCallableOf(const std::function<void(Args...)> &callback) {
    const auto *bridge = callback.template target<HeldCallableBridge<Args...>>();
    return bridge ? bridge->held : nullptr;
}

namespace detail {
/// The holder of a pybind11 instance, or null while it has none (inside
/// __init__, before the object is made).
template <class Holder>
Holder *instanceHolder(PyObject *self) {
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    py::detail::value_and_holder v = instance->get_value_and_holder(nullptr, false);
    if (!v || !v.holder_constructed()) return nullptr;
    Holder &holder = v.template holder<Holder>();
    return holder ? &holder : nullptr;
}

template <class Traits>
int traverseInstance(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to it.
    Py_VISIT(Py_TYPE(self));
    if (const auto *holder = instanceHolder<typename Traits::Holder>(self)) return Traits::traverse(**holder, visit, arg);
    return 0;
}

template <class Traits>
int clearInstance(PyObject *self) {
    if (auto *holder = instanceHolder<typename Traits::Holder>(self)) Traits::clear(**holder);
    return 0;
}

/// pybind11's deallocation, the instance taken out of the collector's lists
/// first: pybind11 leaves it there while it destroys the object, whose
/// close releases the interpreter lock, and a collection meanwhile would
/// find it without references and free it a second time.
inline void deallocInstance(PyObject *self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
}

/// Writes the exception being handled, met while closing a collected object,
/// to standard error.
void reportCollectionError();

template <class Traits>
void finalizeInstance(PyObject *self) {
    const auto *holder = instanceHolder<typename Traits::Holder>(self);
    if (!holder) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        Traits::finalize(*holder);
    } catch (...) {
        reportCollectionError();
    }
    PyErr_Restore(type, value, traceback);
}
}  // namespace detail

/// Makes a pybind11 class take part in Python's cycle collection (for
/// py::custom_type_setup). `Traits` names the instance's C++ type (`Type`)
/// and holder (`Holder`), and has, each called with the interpreter lock held
/// and only on an instance whose object exists:
///  - `static int traverse(const Type &, visitproc visit, void *arg)`: visits
///    (Py_VISIT) every Python reference the object owns, once each;
///  - `static void clear(Type &)`: drops them, without waiting for anything;
///  - `static constexpr bool finalizes` and `static void finalize(const
///    Holder &)`: run once when the collector finds the instance unreachable,
///    before any object of the garbage is cleared (the close of a replay or
///    session, whose callbacks then still find their owner whole).
template <class Traits>
void collectCycles(PyHeapTypeObject *heapType) {
    PyTypeObject *type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_dealloc = &detail::deallocInstance;
    type->tp_traverse = &detail::traverseInstance<Traits>;
    type->tp_clear = &detail::clearInstance<Traits>;
    if (Traits::finalizes) type->tp_finalize = &detail::finalizeInstance<Traits>;
}

/// Visits the callables of `held` (null entries skipped).
inline int traverseCallables(std::initializer_list<const HeldCallable *> held, visitproc visit, void *arg) {
    for (const HeldCallable *callable : held) {
        if (!callable) continue;
        if (const int stop = callable->traverse(visit, arg)) return stop;
    }
    return 0;
}

/// Closes an object of closingHolder that the cycle collector found
/// unreachable, as the drop of its last reference would: not in a forked
/// child (made by the parent), on a thread of its own when `onOwnThread`
/// says this is one of the object's threads, else here with the interpreter
/// lock released. Its deletion is left to its last reference.
template <class T>
void closeCollected(const std::shared_ptr<T> &object, bool (*onOwnThread)() = nullptr) {
    if (madeByParent(object.get())) return;
    if (onOwnThread && onOwnThread()) {
        detail::closeElsewhere([object = std::shared_ptr<T>(object)]() mutable {
            object->close();
            object.reset();  // on this thread, which the exit hook waits for
        });
        return;
    }
    detail::closeWithoutLock([&object] { object->close(); });
}

}  // namespace bindings

namespace pybind11 {
namespace detail {

/// Loads a bindings::PythonCallback as pybind11 loads a std::function of the
/// same signature (None only where conversions are allowed, then any
/// callable), keeping the Python object.
template <class Return, class... Args>
struct type_caster<bindings::PythonCallback<Return(Args...)>> {
    PYBIND11_TYPE_CASTER(bindings::PythonCallback<Return(Args...)>,
                         make_caster<std::function<Return(Args...)>>::name);

    bool load(handle src, bool convert) {
        if (src.is_none()) {
            value.callable = object();
            return convert;
        }
        if (!isinstance<function>(src)) return false;
        value.callable = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const bindings::PythonCallback<Return(Args...)> &callback, return_value_policy, handle) {
        return (callback.callable ? callback.callable : none()).inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

#endif

// Entry point and body of the extension module `lumorix`.

#include "bindings.hpp"

namespace py = pybind11;

namespace {

py::module_::module_def moduleDefinition;

void initModule(py::module_ &m) {
    // Order matters: a signature names a bound type by its Python name only
    // when that type is registered before the member. Every class is made
    // first, then the members.
    bindings::registerValueTypes(m);
    bindings::declareOutputs(m);
    bindings::declareBitmaps(m);
    bindings::declareReplay(m);
    py::module_ mapping = m.def_submodule("mapping");
    bindings::declareMapping(mapping);
    py::module_ depthai = m.def_submodule("depthai");
    bindings::declareDepthai(depthai);
    bindings::registerOutputs(m);
    bindings::registerBitmaps(m);
    bindings::registerReplay(m);
    bindings::shareFrameMutex();
    bindings::registerMapping(mapping);
    bindings::registerDepthai(depthai);
    // Replays and sessions still open at interpreter exit are closed while
    // their threads can still take the interpreter lock.
    py::module_::import("atexit").attr("register")(py::cpp_function(&bindings::closeLiveObjects));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_lumorix() {
    const std::string compiled = bindings::compiledPythonVersion();
    const std::string runtime = Py_GetVersion();
    if (!bindings::versionAccepted(compiled, runtime)) {
        PyErr_SetString(PyExc_ImportError, bindings::versionMismatchMessage(compiled, runtime).c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals();
        auto m = py::module_::create_extension_module("lumorix", nullptr, &moduleDefinition);
        initModule(m);
        return m.ptr();  // the interpreter takes over the new reference
    } catch (py::error_already_set &e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

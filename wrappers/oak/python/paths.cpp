#include "paths.hpp"

namespace bindings {

namespace py = pybind11;

bool fileSystemName(py::handle value, std::string &out) {
    if (!value || value.is_none()) return false;
    // os.fspath: str and bytes as they are, __fspath__ for path objects.
    PyObject *name = PyOS_FSPath(value.ptr());
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object text = py::reinterpret_steal<py::object>(name);
    if (PyUnicode_Check(name)) {
        // os.fsencode: UTF-8 with the surrogate escapes of undecodable names.
        PyObject *bytes = PyUnicode_EncodeFSDefault(name);
        if (bytes == nullptr) {
            PyErr_Clear();
            return false;
        }
        text = py::reinterpret_steal<py::object>(bytes);
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(text.ptr(), &data, &size) != 0) {
        PyErr_Clear();
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

py::str pathText(const std::string &name) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

const std::string &pathWithoutNull(const PathArgument &path, const std::string &argument) {
    if (path.path.find('\0') != std::string::npos) throw py::value_error(argument + ": embedded null character");
    return path.path;
}

}  // namespace bindings

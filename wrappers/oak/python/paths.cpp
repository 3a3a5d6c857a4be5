#include "paths.hpp"

#include "util/string.hpp"

namespace bindings {

namespace py = pybind11;

namespace {

/// os.fsencode of a str, or the bytes of bytes, into `out`; false, with the
/// codec's reason in `reason` (its text shows the character escaped) and no
/// Python error set, for a str that cannot be encoded.
bool encodedText(py::handle text, std::string &out, std::string &reason) {
    py::object bytes = py::reinterpret_borrow<py::object>(text);
    if (PyUnicode_Check(text.ptr())) {
        PyObject *encoded = PyUnicode_EncodeFSDefault(text.ptr());
        if (encoded == nullptr) {
            py::error_already_set error;
            reason = py::str(error.value()).cast<std::string>();
            return false;
        }
        bytes = py::reinterpret_steal<py::object>(encoded);
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

std::string fileSystemText(py::handle text, const std::string &what) {
    std::string out, reason;
    if (!encodedText(text, out, reason)) throw py::value_error(util::escapeInvalidUtf8(what + ": " + reason));
    return out;
}

bool fileSystemName(py::handle value, std::string &out, std::string *error) {
    if (!value || value.is_none()) return false;
    // os.fspath: str and bytes as they are, __fspath__ for path objects.
    PyObject *name = PyOS_FSPath(value.ptr());
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object text = py::reinterpret_steal<py::object>(name);
    std::string reason;
    if (encodedText(text, out, reason)) return true;
    if (error == nullptr) return false;
    *error = reason;
    out.clear();
    return true;
}

py::str pathText(const std::string &name) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

const std::string &pathWithoutNull(const PathArgument &path, const std::string &argument) {
    if (!path.error.empty()) throw py::value_error(argument + ": " + path.error);
    if (path.path.find('\0') != std::string::npos) throw py::value_error(argument + ": embedded null character");
    return path.path;
}

}  // namespace bindings

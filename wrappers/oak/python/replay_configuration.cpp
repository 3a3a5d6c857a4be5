#include "replay_configuration.hpp"

#include <cmath>
#include <cstdio>

#include "paths.hpp"
#include "util/string.hpp"

namespace bindings {

namespace py = pybind11;

namespace {

/// `text` as a double-quoted YAML scalar: backslash, quote and control
/// characters escaped, so that no value can end its line or open another key.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string typeName(const py::handle &value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

[[noreturn]] void refuseType(const std::string &key, const py::handle &value, const char *where) {
    // A bytes key may hold any bytes.
    throw py::type_error(util::escapeInvalidUtf8(
        "configuration value of key '" + key + "'" + where + " has type " + typeName(value) +
        "; expected bool, int, float, str, os.PathLike, a list of these, or None (key not set)"));
}

/// The numpy scalar kind of `value` ('b', 'i', 'u', 'f', 'c', ...), or 0 when
/// it is no numpy scalar. numpy is only looked at when it is loaded already.
char numpyKind(const py::handle &value) {
    PyObject *numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        PyErr_Clear();
        return 0;
    }
    const py::object module = py::reinterpret_steal<py::object>(numpy);
    if (!py::hasattr(module, "generic") || !py::isinstance(value, module.attr("generic"))) return 0;
    const std::string kind = py::str(value.attr("dtype").attr("kind"));
    return kind.size() == 1 ? kind[0] : 0;
}

/// One scalar as tagged YAML text; false for a value of no scalar type.
/// numpy scalars count as the Python kind they hold (numpy.bool_ as bool,
/// integer types as int, floating types as float); str and path objects as
/// the bytes of their text (fileSystemText; `what` names the value in its
/// ValueError).
bool scalarYaml(const py::handle &value, std::string &out, const std::string &what) {
    if (PyBool_Check(value.ptr())) {
        out = value.ptr() == Py_True ? "!!bool true" : "!!bool false";
        return true;
    }
    if (!PyUnicode_Check(value.ptr())) {
        switch (numpyKind(value)) {
            case 'b': return scalarYaml(py::bool_(PyObject_IsTrue(value.ptr()) == 1), out, what);
            case 'i':
            case 'u': return scalarYaml(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())), out, what);
            case 'f': return scalarYaml(py::float_(value.cast<double>()), out, what);
            default: break;
        }
    }
    if (PyFloat_Check(value.ptr())) {
        const double v = value.cast<double>();
        if (std::isnan(v)) out = "!!float .nan";
        else if (std::isinf(v)) out = v > 0 ? "!!float .inf" : "!!float -.inf";
        // The shortest round trip, as float's own repr writes it (not that of
        // a subclass).
        else out = "!!float " + py::repr(py::float_(v)).cast<std::string>();
    } else if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
        // int and integer types of other libraries.
        out = "!!int " + py::str(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))).cast<std::string>();
    } else if (PyUnicode_Check(value.ptr())) {
        out = "!!str " + quoted(fileSystemText(value, what));
    } else if (py::hasattr(value, "__fspath__")) {
        // os.PathLike (pathlib.Path): the bytes of the path, os.fsencode.
        std::string name, error;
        if (!fileSystemName(value, name, &error)) return false;
        if (!error.empty()) throw py::value_error(util::escapeInvalidUtf8(what + ": " + error));
        out = "!!str " + quoted(name);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string configurationKey(const py::handle &key) {
    // A key of another type is a failed conversion to text (RuntimeError),
    // as the binding library reports it, with the type named.
    if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) {
        throw py::cast_error("configuration keys must be str, not " + typeName(key));
    }
    // ascii(key) names a key that cannot be encoded, its characters escaped.
    PyObject *shown = PyObject_ASCII(key.ptr());
    if (shown == nullptr) throw py::error_already_set();
    return fileSystemText(key, "configuration key " + py::reinterpret_steal<py::str>(shown).cast<std::string>());
}

std::string configurationYaml(const py::dict &configuration) {
    std::string yaml;
    for (const auto &entry : configuration) {
        const std::string key = configurationKey(entry.first);
        const py::handle value = entry.second;
        if (value.is_none()) continue;  // the key is not set
        const std::string what = "configuration value of key '" + key + "'";
        std::string text;
        if (!scalarYaml(value, text, what)) {
            if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) refuseType(key, value, "");
            text = "[";
            bool first = true;
            for (const py::handle element : value) {
                std::string item;
                if (!scalarYaml(element, item, what + " (a list element)")) {
                    refuseType(key, element, " (a list element)");
                }
                if (!first) text += ", ";
                text += item;
                first = false;
            }
            text += "]";
        }
        yaml += quoted(key);
        yaml += ": ";
        yaml += text;
        yaml += '\n';
    }
    return yaml;
}

}  // namespace bindings

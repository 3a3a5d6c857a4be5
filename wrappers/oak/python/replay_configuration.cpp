#include "replay_configuration.hpp"

#include <cmath>
#include <cstdio>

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

[[noreturn]] void refuseType(const std::string &key, const py::handle &value, const char *where) {
    throw py::type_error("configuration value of key '" + key + "'" + where + " has type " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() +
                         "; expected bool, int, float, str, a list of these, or None (key not set)");
}

/// One scalar as tagged YAML text; false for a value of no scalar type.
bool scalarYaml(const py::handle &value, std::string &out) {
    if (PyBool_Check(value.ptr())) {
        out = value.ptr() == Py_True ? "!!bool true" : "!!bool false";
    } else if (PyFloat_Check(value.ptr())) {
        const double v = value.cast<double>();
        if (std::isnan(v)) out = "!!float .nan";
        else if (std::isinf(v)) out = v > 0 ? "!!float .inf" : "!!float -.inf";
        else out = "!!float " + py::repr(value).cast<std::string>();  // shortest round trip
    } else if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
        // int and integer types of other libraries (numpy.int64, ...).
        out = "!!int " + py::str(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()))).cast<std::string>();
    } else if (PyUnicode_Check(value.ptr())) {
        out = "!!str " + quoted(value.cast<std::string>());
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string configurationYaml(const py::dict &configuration) {
    std::string yaml;
    for (const auto &entry : configuration) {
        const std::string key = entry.first.cast<std::string>();
        const py::handle value = entry.second;
        if (value.is_none()) continue;  // the key is not set
        std::string text;
        if (!scalarYaml(value, text)) {
            if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) refuseType(key, value, "");
            text = "[";
            bool first = true;
            for (const py::handle element : value) {
                std::string item;
                if (!scalarYaml(element, item)) refuseType(key, element, " (a list element)");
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

/*
 * Converts Python objects that came from the device into C++ numbers, and turns a failed
 * conversion into an error naming the stream, the field and the value. Texts are turned away
 * before the binding layer sees them, then the cast runs, and a cast error ends in the same
 * refusal. Time spans go the same way once their total_seconds() has been called.
 */
#include "wrappers/oak/src/device_values.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "wrappers/oak/src/messages.hpp"

namespace lumorix {
namespace daiPlugin {
namespace {

// The primary template has no body, so a type without its own wording here cannot be built into
// deviceValue.
template <class T> const char *expected();
template <> const char *expected<bool>() { return "a boolean"; }
template <> const char *expected<std::int32_t>() { return "an integer from -2147483648 to 2147483647"; }
template <> const char *expected<std::uint32_t>() { return "an integer from 0 to 4294967295"; }
template <> const char *expected<std::int64_t>() {
    return "an integer from -9223372036854775808 to 9223372036854775807";
}
template <> const char *expected<float>() { return "a number within the range of a float"; }
template <> const char *expected<double>() { return "a number"; }

[[noreturn]] void refuse(const py::handle &value, const std::string &stream, const std::string &field,
                         const char *what) {
    fail("the device stream \"" + stream + "\": " + field + " is " + shortRepr(value) + ", not " + what);
}

}  // namespace

bool isText(const py::handle &value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr());
}

std::string shortRepr(const py::handle &value) {
    std::string text;
    try {
        // The repr runs Python code of the object and may itself raise; the type name then stands
        // in, so that the message being built is not lost.
        text = py::repr(value).cast<std::string>();
    } catch (const std::exception &) {
        text = std::string("an object of type ") + Py_TYPE(value.ptr())->tp_name;
    }
    // A repr of 61 bytes is cut to 57 plus three dots, 60 in all.
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

template <class T> T deviceValue(const py::handle &value, const std::string &stream, const std::string &field) {
    // A text is no number, though the binding layer may read some as one.
    if (isText(value)) refuse(value, stream, field, expected<T>());
    try {
        if constexpr (std::is_same<T, float>::value) {
            const double d = value.cast<double>();
            // A double such as 1e39 is finite but beyond the largest float, about 3.4e38, so it is
            // refused; infinities and NaN pass through as they are.
            if (std::isfinite(d) && std::abs(d) > double(std::numeric_limits<float>::max())) {
                refuse(value, stream, field, expected<T>());
            }
            return static_cast<float>(d);
        } else {
            return value.cast<T>();
        }
    } catch (const py::cast_error &) {
        refuse(value, stream, field, expected<T>());
    }
}

double deviceSeconds(const py::handle &span, const std::string &stream, const std::string &field) {
    if (!py::hasattr(span, "total_seconds")) refuse(span, stream, field, "a time span (datetime.timedelta)");
    return deviceValue<double>(span.attr("total_seconds")(), stream, field + ".total_seconds()");
}

// The template's body is visible in this file alone, so other files can link against just these
// instantiations; a further type needs a line here and an expected() text.
template bool deviceValue<bool>(const py::handle &, const std::string &, const std::string &);
template std::int32_t deviceValue<std::int32_t>(const py::handle &, const std::string &, const std::string &);
template std::uint32_t deviceValue<std::uint32_t>(const py::handle &, const std::string &, const std::string &);
template std::int64_t deviceValue<std::int64_t>(const py::handle &, const std::string &, const std::string &);
template float deviceValue<float>(const py::handle &, const std::string &, const std::string &);
template double deviceValue<double>(const py::handle &, const std::string &, const std::string &);

}  // namespace daiPlugin
}  // namespace lumorix

#ifndef LUMORIX_WRAPPERS_OAK_DEVICE_VALUES_HPP
#define LUMORIX_WRAPPERS_OAK_DEVICE_VALUES_HPP

// Numbers and texts read from what the device sends: a value of the wrong type
// or beyond the range of the field it fills fails with a message that names
// the stream and the field, never with the binding layer's bare cast error.
// Every call needs the interpreter lock.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

/// `value` as a T (bool, std::int32_t, std::uint32_t, std::int64_t, float or
/// double). Anything else throws std::runtime_error
/// (kErrorPrefix) "the device stream \"<stream>\": <field> is <value>, ..."
/// saying what was expected; a float field also refuses a finite number beyond
/// the float range. Python errors raised while converting propagate.
template <class T> T deviceValue(const py::handle &value, const std::string &stream, const std::string &field);

/// The seconds of a time span (a datetime.timedelta) the device gave as
/// `field`: fails as deviceValue does for anything without total_seconds() or
/// whose total_seconds() is no number.
double deviceSeconds(const py::handle &span, const std::string &stream, const std::string &field);

/// Whether `value` is a text (str, bytes or bytearray): no number, though
/// the binding layer reads some as one, and no sequence of values.
bool isText(const py::handle &value);

/// A short printout of `value` for messages (repr, at most 60 characters).
std::string shortRepr(const py::handle &value);

}  // namespace daiPlugin
}  // namespace lumorix

#endif

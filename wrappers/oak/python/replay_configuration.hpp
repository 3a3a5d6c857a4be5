#ifndef LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP
#define LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

/// Configuration YAML from a dictionary of overrides, one line per entry in
/// insertion order. A key is a str (UTF-8) or bytes; any other key fails with
/// pybind11's cast error (RuntimeError). Values are written by their Python
/// type, each with its YAML tag, so that the configuration reader refuses a
/// value whose type does not fit the key's, naming the key:
///   None            the key is left out (not set);
///   bool            !!bool true / false (an int for a bool key is refused);
///   int             !!int, also for float keys (an integer is a number);
///   float           !!float in its shortest round-trip text, .nan, .inf;
///   str             !!str, double-quoted with escapes (any text, any path);
///   list, tuple     a flow list of the above scalars.
/// Any other value (a dict, bytes, a nested list, an object) raises TypeError
/// naming the key. Keys are written double-quoted.
std::string configurationYaml(const pybind11::dict &configuration);

}  // namespace bindings

#endif

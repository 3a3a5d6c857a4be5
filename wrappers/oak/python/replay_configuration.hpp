#ifndef LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP
#define LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

/// Configuration YAML from a dictionary of overrides, one "key: value" line
/// per entry in insertion order. A key is a str (UTF-8) or bytes; any other
/// key fails with pybind11's cast error (RuntimeError). A value is written as
/// its str(), unquoted, so lists stay YAML flow lists ("[640, 480]") and True
/// stays "True". A line break in a key's or value's text would smuggle in
/// further keys: it raises ValueError naming the key.
std::string configurationYaml(const pybind11::dict &configuration);

}  // namespace bindings

#endif

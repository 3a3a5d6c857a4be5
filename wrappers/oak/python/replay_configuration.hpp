#ifndef LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP
#define LUMORIX_PYTHON_REPLAY_CONFIGURATION_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

/// A configuration key: a str (its bytes as fileSystemText gives them) or
/// bytes; any other key raises RuntimeError naming its type ("configuration
/// keys must be str, not int"), a str that cannot be encoded ValueError
/// "configuration key <ascii(key)>: <reason>".
std::string configurationKey(const pybind11::handle &key);

/// Configuration YAML from a dictionary of overrides, one line per entry in
/// insertion order, keys as configurationKey takes them. Values are written
/// by their Python type, each with its YAML tag, so that the configuration
/// reader refuses a value whose type does not fit the key's, naming the key:
///   None            the key is left out (not set);
///   bool            !!bool true / false (an int for a bool key is refused);
///   int             !!int, also for float keys (an integer is a number);
///   float           !!float in its shortest round-trip text, .nan, .inf;
///   str             !!str, double-quoted with escapes (any text, any path),
///                   of its bytes as file names are encoded (fileSystemText),
///                   so that os.fsdecode of a name that is not UTF-8 gives
///                   that name back;
///   os.PathLike     !!str of the path's bytes (pathlib.Path for file keys);
///   numpy scalars   by the kind they hold: numpy.bool_ as bool, integer
///                   types as int, floating types as float;
///   list, tuple     a flow list of the above scalars.
/// Any other value (a dict, bytes, a nested list, an object) raises TypeError
/// naming the key; text that cannot be encoded ValueError "configuration
/// value of key '<key>': <reason>". Keys are written double-quoted.
std::string configurationYaml(const pybind11::dict &configuration);

}  // namespace bindings

#endif

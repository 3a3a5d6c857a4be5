#ifndef LUMORIX_PYTHON_PATHS_HPP
#define LUMORIX_PYTHON_PATHS_HPP

// File and folder names from Python: a str, bytes or any os.PathLike
// (pathlib.Path), as Python's own file functions take them.

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

/// A file or folder name argument, in the file system's encoding
/// (os.fsencode of os.fspath of the value). `error` holds why a str could not
/// be encoded (pathWithoutNull raises it, naming the argument).
struct PathArgument {
    std::string path;
    std::string error;
};

/// The bytes of a str as the file system encodes names (os.fsencode: UTF-8,
/// the surrogate escapes of undecodable bytes given back as those bytes, as
/// os.fsdecode made them), or of bytes as they are. Every text the module
/// passes on as bytes (configuration keys and values, paths) goes through
/// it, so a name read from the file system is taken back unchanged. A str
/// that cannot be encoded (a surrogate that escapes no byte) raises
/// ValueError "<what>: <the codec's reason>".
std::string fileSystemText(pybind11::handle text, const std::string &what);

/// The file system name of `value` (str, bytes or os.PathLike); false, with
/// no Python error set, for any other value. A str that cannot be encoded
/// gives true and its reason in `error` when `error` is given (false
/// otherwise).
bool fileSystemName(pybind11::handle value, std::string &out, std::string *error = nullptr);

/// `name` as a str (os.fsdecode), for the getters of path properties.
pybind11::str pathText(const std::string &name);

/// The path of a file or folder argument; raises ValueError "<argument>:
/// embedded null character" when it holds a NUL, which would end the C
/// string the file functions take (as Python's own open() refuses it), and
/// ValueError "<argument>: <reason>" for a str that could not be encoded.
const std::string &pathWithoutNull(const PathArgument &path, const std::string &argument);

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::PathArgument> {
    PYBIND11_TYPE_CASTER(bindings::PathArgument, const_name("Union[str, os.PathLike]"));

    bool load(handle src, bool) { return bindings::fileSystemName(src, value.path, &value.error); }

    static handle cast(const bindings::PathArgument &path, return_value_policy, handle) {
        return bindings::pathText(path.path).release();
    }
};

}  // namespace detail
}  // namespace pybind11

#endif

#ifndef LUMORIX_PYTHON_PATHS_HPP
#define LUMORIX_PYTHON_PATHS_HPP

// File and folder names from Python: a str, bytes or any os.PathLike
// (pathlib.Path), as Python's own file functions take them.

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

/// A file or folder name argument, in the file system's encoding
/// (os.fsencode of os.fspath of the value).
struct PathArgument {
    std::string path;
};

/// The file system name of `value` (str, bytes or os.PathLike); false, with
/// no Python error set, for any other value.
bool fileSystemName(pybind11::handle value, std::string &out);

/// `name` as a str (os.fsdecode), for the getters of path properties.
pybind11::str pathText(const std::string &name);

/// The path of a file or folder argument; raises ValueError "<argument>:
/// embedded null character" when it holds a NUL, which would end the C
/// string the file functions take (as Python's own open() refuses it).
const std::string &pathWithoutNull(const PathArgument &path, const std::string &argument);

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<bindings::PathArgument> {
    PYBIND11_TYPE_CASTER(bindings::PathArgument, const_name("Union[str, os.PathLike]"));

    bool load(handle src, bool) { return bindings::fileSystemName(src, value.path); }

    static handle cast(const bindings::PathArgument &path, return_value_policy, handle) {
        return bindings::pathText(path.path).release();
    }
};

}  // namespace detail
}  // namespace pybind11

#endif

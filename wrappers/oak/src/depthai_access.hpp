#ifndef LUMORIX_WRAPPERS_OAK_DEPTHAI_ACCESS_HPP
#define LUMORIX_WRAPPERS_OAK_DEPTHAI_ACCESS_HPP

// Reaching the depthai Python module by name. Every call needs the
// interpreter lock.

#include <string>

#include <pybind11/pybind11.h>

namespace lumorix {
namespace daiPlugin {

namespace py = pybind11;

/// Imports "depthai" and walks the dotted attribute chain, e.g.
/// daiValue("CameraBoardSocket.CAM_A"). Python errors propagate as
/// py::error_already_set.
py::object daiValue(const std::string &chain);

}  // namespace daiPlugin
}  // namespace lumorix

#endif

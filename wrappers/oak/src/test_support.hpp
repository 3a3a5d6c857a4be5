#ifndef LUMORIX_WRAPPERS_OAK_TEST_SUPPORT_HPP
#define LUMORIX_WRAPPERS_OAK_TEST_SUPPORT_HPP

// Helpers of the plugin's tests: the stand-in depthai module of
// wrappers/oak/testing (imported through the interpreter that
// python_environment_test.cpp starts) and its call log.

#include <string>

#include <pybind11/pybind11.h>

namespace lumorix {
namespace daiPlugin {
namespace testing {

namespace py = pybind11;

/// The stand-in depthai module, its call log cleared.
inline py::module_ freshFake() {
    py::module_ dai = py::module_::import("depthai");
    dai.attr("reset")();
    return dai;
}

/// The calls logged since the last reset, one "owner.method(args)" per line.
inline std::string callLog() {
    return py::module_::import("depthai").attr("describe_log")().cast<std::string>();
}

}  // namespace testing
}  // namespace daiPlugin
}  // namespace lumorix

#endif

#ifndef LUMORIX_WRAPPERS_OAK_TEST_SUPPORT_HPP
#define LUMORIX_WRAPPERS_OAK_TEST_SUPPORT_HPP

// Helpers of the plugin's tests: the stand-in depthai module of
// wrappers/oak/testing (imported through the interpreter that
// python_environment_test.cpp starts) and its call log.

#include <fstream>
#include <map>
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

/// Blocks of testdata/<file>: a line "== name ==" starts a block, the lines up
/// to the next one (empty lines and lines before the first block skipped) are
/// its text, each ended by a newline.
inline std::map<std::string, std::string> goldenBlocks(const std::string &file) {
    std::ifstream in(std::string(LUMORIX_DAI_TESTDATA_DIR) + "/" + file);
    std::map<std::string, std::string> blocks;
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0 && line.size() > 6) {
            name = line.substr(3, line.size() - 6);
            blocks[name];
        } else if (!name.empty() && !line.empty()) {
            blocks[name] += line + "\n";
        }
    }
    return blocks;
}

}  // namespace testing
}  // namespace daiPlugin
}  // namespace lumorix

#endif

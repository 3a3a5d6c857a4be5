/*
 * Resolves a dotted name inside the depthai Python module by importing it and following one
 * attribute per segment, so "UsbSpeed.SUPER" takes two lookups in turn.
 */
#include "wrappers/oak/src/depthai_access.hpp"

namespace lumorix {
namespace daiPlugin {

py::object daiValue(const std::string &chain) {
    py::object value = py::module_::import("depthai");
    size_t begin = 0;
    while (begin <= chain.size()) {
        size_t end = chain.find('.', begin);
        if (end == std::string::npos) end = chain.size();
        value = value.attr(chain.substr(begin, end - begin).c_str());
        begin = end + 1;
    }
    return value;
}

}  // namespace daiPlugin
}  // namespace lumorix

#include "replay_configuration.hpp"

namespace bindings {

namespace py = pybind11;

namespace {

void refuseLineBreaks(const std::string &text, const std::string &key, const char *what) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw py::value_error("configuration " + std::string(what) + " of key '" + key +
                              "' contains a line break");
    }
}

}  // namespace

std::string configurationYaml(const py::dict &configuration) {
    std::string yaml;
    for (const auto &entry : configuration) {
        const std::string key = entry.first.cast<std::string>();
        const std::string value = py::str(entry.second).cast<std::string>();
        refuseLineBreaks(key, key, "name");
        refuseLineBreaks(value, key, "value");
        yaml += key;
        yaml += ": ";
        yaml += value;
        yaml += '\n';
    }
    return yaml;
}

}  // namespace bindings

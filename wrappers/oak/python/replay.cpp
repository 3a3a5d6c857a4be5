// The Replay class: its constructor forms, the configuration dictionary and the
// members a replay offers. Replaying itself arrives with the replay session;
// until then construction validates its arguments and reports that it is not
// available.

#include "bindings.hpp"

#include <stdexcept>

#include <pybind11/stl.h>

#include "lumorix/frame.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/vio_output.hpp"
#include "replay_configuration.hpp"

namespace bindings {

namespace {

/// Stands for the SDK replay until the replay session is part of the build.
class UnavailableReplay {};

[[noreturn]] void replayUnavailable() {
    throw std::runtime_error("Lumorix SDK:  error: Replay is not built yet in this version of the module");
}

std::shared_ptr<UnavailableReplay> buildReplay(const std::string & /*folder*/, const MapperCallback & /*mapperCallback*/,
                                               const py::dict &configuration) {
    // The arguments are checked as a working replay will check them, so that
    // callers see the same errors.
    configurationYaml(configuration);
    replayUnavailable();
}

}  // namespace

void registerReplay(py::module_ &m) {
    py::class_<UnavailableReplay, std::shared_ptr<UnavailableReplay>>(m, "Replay", "Replay previously recorded data")
        .def(py::init([](const std::string &folder, MapperCallback mapperCallback, const py::dict &configuration) {
                 return buildReplay(folder, mapperCallback, configuration);
             }),
             py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
             py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init([](const std::string &folder, MapperCallback mapperCallback, const py::dict &configuration) {
                 return buildReplay(folder, mapperCallback, configuration);
             }),
             py::arg("folder"), py::arg("mapperCallback"), py::kw_only(), py::arg("configuration") = py::dict(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed", [](UnavailableReplay &, double) { replayUnavailable(); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def(
            "startReplay", [](UnavailableReplay &) { replayUnavailable(); },
            "Starts replaying the data in the background until close() is called or entire session has been played.")
        .def(
            "runReplay", [](UnavailableReplay &) { replayUnavailable(); },
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def(
            "close", [](UnavailableReplay &) { replayUnavailable(); }, "Closes replay.")
        .def(
            "setOutputCallback", [](UnavailableReplay &, VioCallback) { replayUnavailable(); },
            "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback", [](UnavailableReplay &, ExtendedVioCallback) { replayUnavailable(); },
            "Set a callback that's called for new output");
}

}  // namespace bindings

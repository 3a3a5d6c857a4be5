// The Replay class: builds a replay of a recording folder from Python
// arguments and forwards to it. runReplay and close give up the interpreter
// lock while they wait for the replay's threads; so do the callback setters,
// which wait for the session's callback mutex that a running callback holds.

#include "bindings.hpp"

#include <stdexcept>

#include <pybind11/stl.h>

#include "lumorix/frame.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "lumorix/vio_output.hpp"
#include "replay_configuration.hpp"

namespace bindings {

namespace {

std::shared_ptr<lumorix::Replay> buildReplay(const std::string &folder, MapperCallback mapperCallback,
                                             const py::dict &configuration) {
    // The dictionary is checked before anything is built.
    const std::string yaml = configurationYaml(configuration);
    lumorix::Vio::Builder vioBuilder = lumorix::Vio::builder();
    if (mapperCallback) {
        vioBuilder.setMapperCallback(reportingCallback(std::move(mapperCallback), "lumorix mapper callback"));
    }
    if (!yaml.empty()) vioBuilder.setConfigurationYAML(yaml);
    return closingHolder(lumorix::Replay::builder(folder, vioBuilder).build());
}

void refuseInsideCallback(const char *operation) {
    if (insideCallback()) {
        throw std::runtime_error(std::string("Lumorix SDK:  error: Replay.") + operation +
                                 "() cannot be called inside an output callback: the replay would wait for the "
                                 "callback to return");
    }
}

}  // namespace

void registerReplay(py::module_ &m) {
    using lumorix::Replay;
    py::class_<Replay, std::shared_ptr<Replay>>(m, "Replay", "Replay previously recorded data")
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
             py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
             py::arg("configuration") = py::dict(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed", [](Replay &replay, double speed) { replay.setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def(
            "startReplay", [](Replay &replay) { replay.startReplay(); },
            "Starts replaying the data in the background until close() is called or entire session has been played.")
        .def(
            "runReplay",
            [](Replay &replay) {
                refuseInsideCallback("runReplay");
                bool more;
                {
                    py::gil_scoped_release release;
                    more = replay.replayOneLine();
                }
                while (more) {
                    // Signal handlers (Ctrl+C) run here, in the interpreter's
                    // main thread; a raising one ends the loop, the replay
                    // stays open.
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    py::gil_scoped_release release;
                    more = replay.replayOneLine();
                }
            },
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def(
            "close",
            [](Replay &replay) {
                refuseInsideCallback("close");
                py::gil_scoped_release release;
                replay.close();
            },
            "Closes replay.")
        .def(
            "setOutputCallback",
            [](Replay &replay, VioCallback callback) {
                VioCallback bridged = reportingCallback(std::move(callback), "lumorix output callback");
                py::gil_scoped_release release;
                replay.setOutputCallback(bridged);
                bridged = nullptr;  // dropped without the lock: the copy takes it itself
            },
            "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay &replay, ExtendedVioCallback callback) {
                ExtendedVioCallback bridged = reportingCallback(std::move(callback), "lumorix output callback");
                py::gil_scoped_release release;
                replay.setExtendedOutputCallback(bridged);
                bridged = nullptr;
            },
            "Set a callback that's called for new output");
}

}  // namespace bindings

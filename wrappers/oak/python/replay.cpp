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
#include "paths.hpp"
#include "replay_configuration.hpp"

namespace bindings {

namespace {

/// The replay handed to Python: the SDK's replay and the first exception its
/// callbacks raised, which stops the replay and is raised by runReplay (or by
/// close after startReplay).
class PythonReplay final : public lumorix::Replay {
public:
    PythonReplay(std::unique_ptr<lumorix::Replay> replay, std::shared_ptr<CallbackFailure> failure)
        : replay(std::move(replay)), failure(std::move(failure)) {}

    void startReplay() override { replay->startReplay(); }
    void runReplay() override { replay->runReplay(); }
    bool replayOneLine() override { return replay->replayOneLine(); }
    void setPlaybackSpeed(double speed) override { replay->setPlaybackSpeed(speed); }
    void setDryRun(bool dryRun) override { replay->setDryRun(dryRun); }
    void setOutputCallback(const OutputCallback &callback) override { replay->setOutputCallback(callback); }
    void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override {
        replay->setExtendedOutputCallback(callback);
    }
    void close() override { replay->close(); }

    const std::unique_ptr<lumorix::Replay> replay;
    const std::shared_ptr<CallbackFailure> failure;
};

std::shared_ptr<CallbackFailure> failureOf(lumorix::Replay &replay) {
    auto *python = dynamic_cast<PythonReplay *>(&replay);
    return python ? python->failure : nullptr;
}

std::shared_ptr<lumorix::Replay> buildReplay(const PathArgument &folder, MapperCallback mapperCallback,
                                             const py::dict &configuration) {
    // The dictionary is checked before anything is built.
    const std::string yaml = configurationYaml(configuration);
    auto failure = std::make_shared<CallbackFailure>();
    lumorix::Vio::Builder vioBuilder = lumorix::Vio::builder();
    if (mapperCallback) {
        vioBuilder.setMapperCallback(reportingCallback(std::move(mapperCallback), "lumorix mapper callback", failure));
    }
    if (!yaml.empty()) vioBuilder.setConfigurationYAML(yaml);
    std::unique_ptr<lumorix::Replay> replay = lumorix::Replay::builder(folder.path, vioBuilder).build();
    return closingHolder(std::unique_ptr<lumorix::Replay>(new PythonReplay(std::move(replay), std::move(failure))));
}

/// Ends a replay whose callback raised (every record read so far is still
/// processed, without callbacks) and raises the callback's exception.
void raiseCallbackFailure(lumorix::Replay &replay, CallbackFailure &failure) {
    {
        py::gil_scoped_release release;
        replay.close();
    }
    failure.raiseKept();
}

void refuseInsideCallback(const char *operation) {
    if (insideCallback()) {
        throw std::runtime_error(std::string("Lumorix SDK:  error: Replay.") + operation +
                                 "() cannot be called inside an output callback: the replay would wait for the "
                                 "callback to return");
    }
}

}  // namespace

void declareReplay(py::module_ &m) {
    py::class_<lumorix::Replay, std::shared_ptr<lumorix::Replay>>(m, "Replay", "Replay previously recorded data");
}

void registerReplay(py::module_ &m) {
    using lumorix::Replay;
    declaredClass<py::class_<Replay, std::shared_ptr<Replay>>>(m, "Replay")
        .def(py::init(&buildReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
             py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&buildReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
             py::arg("configuration") = py::dict(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed", [](Replay &replay, double speed) { replay.setPlaybackSpeed(speed); }, py::arg("speed"),
            "Sets playback speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def(
            "startReplay", [](Replay &replay) { replay.startReplay(); },
            "Starts replaying the data in the background until close() is called or entire session has been played.")
        .def(
            "runReplay",
            [](Replay &replay) {
                refuseInsideCallback("runReplay");
                const std::shared_ptr<CallbackFailure> failure = failureOf(replay);
                const auto stopped = [&failure] { return failure && failure->failed(); };
                bool more;
                {
                    py::gil_scoped_release release;
                    more = replay.replayOneLine();
                }
                while (more && !stopped()) {
                    // Signal handlers (Ctrl+C) run here, in the interpreter's
                    // main thread; a raising one ends the loop, the replay
                    // stays open.
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    py::gil_scoped_release release;
                    more = replay.replayOneLine();
                }
                if (stopped()) raiseCallbackFailure(replay, *failure);
            },
            "Starts replaying the data and blocks until close() is called or the entire session has played out. "
            "An exception raised by a callback of this replay stops the replay and is raised here.")
        .def(
            "close",
            [](Replay &replay) {
                refuseInsideCallback("close");
                {
                    py::gil_scoped_release release;
                    replay.close();
                }
                // A callback may have raised until the close returned.
                if (const std::shared_ptr<CallbackFailure> failure = failureOf(replay)) failure->raiseKept();
            },
            "Closes replay. After startReplay(), an exception raised by a callback of this replay (which stops "
            "calling the callbacks) is raised here.")
        .def(
            "setOutputCallback",
            [](Replay &replay, VioCallback callback) {
                VioCallback bridged =
                    reportingCallback(std::move(callback), "lumorix output callback", failureOf(replay));
                py::gil_scoped_release release;
                replay.setOutputCallback(bridged);
                bridged = nullptr;  // dropped without the lock: the copy takes it itself
            },
            py::arg("callback"), "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay &replay, ExtendedVioCallback callback) {
                ExtendedVioCallback bridged =
                    reportingCallback(std::move(callback), "lumorix output callback", failureOf(replay));
                py::gil_scoped_release release;
                replay.setExtendedOutputCallback(bridged);
                bridged = nullptr;
            },
            py::arg("callback"), "Set a callback that's called for new output");
}

}  // namespace bindings

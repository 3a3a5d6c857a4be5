// The Replay class: builds a replay of a recording folder from Python
// arguments and forwards to it. Every call that can wait gives up the
// interpreter lock while it waits (LockReleased, which the exit hook waits
// for), as a callback on the replay's threads may be waiting for that lock:
// runReplay and close wait for the replay's threads, startReplay for the
// thread lock that a close() on another thread holds while it joins, and the
// callback setters for the lock a delivery takes to copy the callback.

#include "bindings.hpp"

#include <exception>
#include <stdexcept>

#include <pybind11/stl.h>

#include "lumorix/frame.hpp"
#include "lumorix/mapping.hpp"
#include "lumorix/replay.hpp"
#include "lumorix/vio.hpp"
#include "lumorix/vio_output.hpp"
#include "paths.hpp"
#include "replay/internal_replay.hpp"
#include "replay_configuration.hpp"
#include "util/logging.hpp"

namespace bindings {

namespace {

/// The replay handed to Python: the SDK's replay and the first exception its
/// callbacks raised, which stops the replay and is raised by runReplay (or by
/// close after startReplay).
class PythonReplay final : public lumorix::Replay {
public:
    PythonReplay(std::unique_ptr<lumorix::Replay> built, std::shared_ptr<CallbackFailure> failure,
                 std::shared_ptr<HeldCallable> mapper)
        : replay(dynamic_cast<replay::InternalReplay *>(built.get())),
          failure(std::move(failure)),
          mapper(std::move(mapper)) {
        if (!replay) throw std::logic_error("the replay builder made a replay of another kind");
        built.release();
    }

    void startReplay() override { replay->startReplay(); }
    void runReplay() override { replay->runReplay(); }
    bool replayOneLine() override { return replay->replayOneLine(); }
    void setPlaybackSpeed(double speed) override { replay->setPlaybackSpeed(speed); }
    void setDryRun(bool dryRun) override { replay->setDryRun(dryRun); }
    void setOutputCallback(const OutputCallback &callback) override { replay->setOutputCallback(callback); }
    void setExtendedOutputCallback(const ExtendedOutputCallback &callback) override {
        replay->setExtendedOutputCallback(callback);
    }
    /// The close of the holder (the last reference dropped) and of the exit
    /// hook, where nobody is left to raise to: the errors that no call raised
    /// are written to standard error instead (once).
    void close() override {
        try {
            replay->close();
        } catch (...) {
            util::writeError(std::current_exception(), "the replay");
        }
        failure->reportUnraised();
    }

    const std::unique_ptr<replay::InternalReplay> replay;
    const std::shared_ptr<CallbackFailure> failure;
    /// The Python callables of the callbacks (null: none), which the cycle
    /// collector visits through the replay; the interpreter lock guards them.
    std::shared_ptr<HeldCallable> output, extendedOutput;
    const std::shared_ptr<HeldCallable> mapper;
};

PythonReplay &pythonReplay(lumorix::Replay &replay) {
    // Every Replay object of the module is made by buildReplay.
    return dynamic_cast<PythonReplay &>(replay);
}

std::shared_ptr<lumorix::Replay> buildReplay(const PathArgument &folder, MapperCallable mapperCallback,
                                             const py::dict &configuration) {
    // The dictionary is checked before anything is built.
    const std::string yaml = configurationYaml(configuration);
    auto failure = std::make_shared<CallbackFailure>();
    lumorix::Vio::Builder vioBuilder = lumorix::Vio::builder();
    std::shared_ptr<HeldCallable> mapper;
    if (mapperCallback) {
        vioBuilder.setMapperCallback(
            reportingCallback(std::move(mapperCallback), "lumorix mapper callback", mapper, failure));
    }
    if (!yaml.empty()) vioBuilder.setConfigurationYAML(yaml);
    std::unique_ptr<lumorix::Replay> replay =
        lumorix::Replay::builder(pathWithoutNull(folder, "folder"), vioBuilder).build();
    return closingHolder(std::unique_ptr<lumorix::Replay>(
        new PythonReplay(std::move(replay), std::move(failure), std::move(mapper))));
}

/// A replay in Python's cycle collection: its callbacks' callables are
/// visited, so that a replay whose callback is a bound method of its owner
/// (`self.on_output`) is collected with that owner. The collector closes it
/// first, as dropping its last reference does (its last outputs reach the
/// owner, still whole; map and mesh saved; inside one of its own callbacks it
/// is only asked to stop), and then drops the callables.
struct ReplayCycles {
    using Type = lumorix::Replay;
    using Holder = std::shared_ptr<lumorix::Replay>;
    static constexpr bool finalizes = true;

    static int traverse(const Type &replay, visitproc visit, void *arg) {
        const auto *python = dynamic_cast<const PythonReplay *>(&replay);
        if (!python) return 0;
        return traverseCallables({python->output.get(), python->extendedOutput.get(), python->mapper.get()}, visit,
                                 arg);
    }
    static void clear(Type &replay) {
        auto *python = dynamic_cast<PythonReplay *>(&replay);
        if (!python) return;
        for (HeldCallable *held : {python->output.get(), python->extendedOutput.get(), python->mapper.get()}) {
            if (held) held->clear();
        }
    }
    static void finalize(const Holder &replay) { closeCollected(replay); }
};

/// Ends a replay whose callback raised (every record read so far is still
/// processed, without callbacks) and raises the callback's exception.
void raiseCallbackFailure(PythonReplay &replay) {
    std::exception_ptr error;
    {
        LockReleased release;
        try {
            replay.replay->close();
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The callback's exception came first and is the one raised.
    if (error) util::writeError(error, "the replay");
    replay.failure->raiseKept();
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
    py::class_<lumorix::Replay, std::shared_ptr<lumorix::Replay>>(m, "Replay", "Replay previously recorded data",
                                                                  py::custom_type_setup(&collectCycles<ReplayCycles>));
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
            "setPlaybackSpeed",
            [](Replay &replay, double speed) {
                refuseInherited(&replay, "Replay.setPlaybackSpeed");
                replay.setPlaybackSpeed(speed);
            },
            py::arg("speed"),
            "Sets playback speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0. NaN and infinities raise ValueError.")
        .def(
            "startReplay",
            [](Replay &replay) {
                refuseInherited(&replay, "Replay.startReplay");
                LockReleased release;
                replay.startReplay();
            },
            "Starts replaying the data in the background until close() is called or entire session has been played. "
            "A second call while that replay exists does nothing. Raises RuntimeError while runReplay() runs, once "
            "the replay has run to the end of its data (a new Replay replays the recording again) and after close(). "
            "An exception raised by a callback stops the callbacks (they are not called again) but not the replay: "
            "the data goes on being processed. The first error of the background replay (a damaged data line, a "
            "record the session refuses, which ends the replay, an exception raised by a callback) is raised by "
            "close(); if close() is never called, it is written to "
            "standard error when the replay is collected or the interpreter exits.")
        .def(
            "runReplay",
            [](Replay &replay) {
                refuseInsideCallback("runReplay");
                refuseInherited(&replay, "Replay.runReplay");
                PythonReplay &python = pythonReplay(replay);
                CallbackFailure &failure = *python.failure;
                bool interrupted = false;
                {
                    LockReleased release;
                    python.replay->runReplayWhile([&failure, &interrupted] {
                        if (failure.failed()) return false;
                        // Signal handlers (Ctrl+C) run here, in the
                        // interpreter's main thread; a raising one ends the
                        // loop (its exception stays set), the replay stays
                        // open. One that calls close() stops the replay,
                        // which then ends at its next record. Past the
                        // closed interpreter gate the run ends.
                        interpreterGate::Entry entry;
                        if (!entry) return false;
                        py::gil_scoped_acquire gil;
                        interrupted = PyErr_CheckSignals() != 0;
                        return !interrupted;
                    });
                }
                if (interrupted) throw py::error_already_set();
                if (failure.failed()) raiseCallbackFailure(python);
            },
            "Starts replaying the data and blocks until close() is called or the entire session has played out. "
            "An exception raised by a callback of this replay stops the replay: the records read so far are "
            "processed, the replay is closed (its map and mesh saved) and the exception is raised here. Returns at "
            "once after the end of the data and after close() (also when close() on another thread comes first). "
            "A damaged data line or a record the session refuses (ValueError for a stereo pair whose cameras have one "
            "position) ends the replay: its error is raised here, naming the data.jsonl line. "
            "Raises RuntimeError while the replay runs (started with startReplay(), or runReplay() on another "
            "thread). KeyboardInterrupt (Ctrl+C) leaves the replay open: runReplay() may be called again to go on, "
            "close() ends it. A map of mapSavePath that cannot be written raises RuntimeError (\"the map was not "
            "saved to <path>: <reason>\") once the session has ended and its outputs have been delivered.")
        .def(
            "close",
            [](Replay &replay) {
                // Made before a fork, in the parent: its threads are not
                // here, and the parent closes it.
                if (madeByParent(&replay)) return;
                PythonReplay &python = pythonReplay(replay);
                std::exception_ptr error;
                {
                    // Inside a callback of this replay, or in a signal handler
                    // during its runReplay(), this only asks it to stop.
                    LockReleased release;
                    try {
                        python.replay->close();
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                // A callback may have raised until the close returned; its
                // exception came first (it stops nothing but the callbacks).
                if (error && python.failure->pending()) util::writeError(error, "the replay");
                python.failure->raiseKept();
                if (error) std::rethrow_exception(error);
            },
            "Closes replay. The records read so far are processed and the session ends as at the end of the data "
            "(its last outputs delivered, the map and mesh of mapSavePath and meshSavePath saved) before it returns; "
            "a runReplay() on another thread returns. Inside a callback of this replay, and in a signal handler "
            "during its runReplay(), it only asks the replay to stop and returns at once: the replay ends at its "
            "next record as at the end of the data (map and mesh saved) and runReplay() returns. "
            "After startReplay(), the first error of the replay (a damaged "
            "data line, an exception raised by a callback of this replay, which stops calling the callbacks) is "
            "raised here, and so is the error of a record the session refused after a runReplay() left by "
            "KeyboardInterrupt, and a map of mapSavePath that could not be written (RuntimeError naming the path and "
            "the reason, once the outputs have been delivered). Calling close() again does nothing; after close() runReplay() returns at once and the "
            "other methods raise RuntimeError, except a callback setter given None, which drops the callback the "
            "replay holds.")
        .def(
            "setOutputCallback",
            [](Replay &replay, VioCallable callback) {
                refuseInherited(&replay, "Replay.setOutputCallback");
                PythonReplay &python = pythonReplay(replay);
                std::shared_ptr<HeldCallable> held;
                VioCallback bridged =
                    reportingCallback(std::move(callback), "lumorix output callback", held, python.failure);
                {
                    LockReleased release;
                    replay.setOutputCallback(bridged);
                }
                python.output = std::move(held);
            },
            py::arg("callback"), "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay &replay, ExtendedVioCallable callback) {
                refuseInherited(&replay, "Replay.setExtendedOutputCallback");
                PythonReplay &python = pythonReplay(replay);
                std::shared_ptr<HeldCallable> held;
                ExtendedVioCallback bridged =
                    reportingCallback(std::move(callback), "lumorix output callback", held, python.failure);
                {
                    LockReleased release;
                    replay.setExtendedOutputCallback(bridged);
                }
                python.extendedOutput = std::move(held);
            },
            py::arg("callback"), "Set a callback that's called for new output");
}

}  // namespace bindings

/*
 * Keeps one process-wide replaceable factory for recorders and one for odometry controls; the make
 * functions call the installed one, or the class's own build when the slot is empty.
 */
#include "api/session_factories.hpp"

#include <mutex>
#include <utility>

#include "odometry/session/control.hpp"
#include "recorder/recorder.hpp"

namespace api {
namespace {

std::mutex factoryMutex;
RecorderFactory recorderFactory;
ControlFactory controlFactory;

}  // namespace

RecorderFactory setRecorderFactory(RecorderFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // After the swap the parameter holds the earlier factory, so a caller can pass the returned
    // value back to reinstate it.
    std::swap(factory, recorderFactory);
    return factory;
}

ControlFactory setControlFactory(ControlFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    std::swap(factory, controlFactory);
    return factory;
}

std::unique_ptr<recorder::Recorder> makeRecorder(const std::string &folder, const odometry::Parameters &parameters) {
    RecorderFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        // Copied under the lock but called after it is released: a factory that itself calls a
        // setter would otherwise deadlock on the non-recursive mutex.
        factory = recorderFactory;
    }
    return factory ? factory(folder, parameters) : recorder::Recorder::build(folder, parameters);
}

std::unique_ptr<odometry::Control> makeControl(const odometry::Parameters &parameters,
                                               OdometryOutputCallback callback, odometry::OutputSink *outputSink) {
    ControlFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = controlFactory;
    }
    if (factory) return factory(parameters, std::move(callback), outputSink);
    return odometry::Control::build(parameters, std::move(callback), outputSink);
}

}  // namespace api

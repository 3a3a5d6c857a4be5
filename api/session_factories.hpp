#ifndef LUMORIX_API_SESSION_FACTORIES_HPP
#define LUMORIX_API_SESSION_FACTORIES_HPP

// Where a session gets its recorder and its odometry control. Tests install
// fakes here (a capturing recorder, a recording control); an empty function
// restores the real one. Install before building sessions, not while one is
// being built.

#include <functional>
#include <memory>
#include <string>

namespace odometry {
class Control;
class OutputSink;
struct Output;
struct Parameters;
}  // namespace odometry
namespace recorder {
class Recorder;
}

namespace api {

using RecorderFactory =
    std::function<std::unique_ptr<recorder::Recorder>(const std::string &folder, const odometry::Parameters &)>;
using OdometryOutputCallback = std::function<void(const odometry::Output &)>;
using ControlFactory = std::function<std::unique_ptr<odometry::Control>(
    const odometry::Parameters &, OdometryOutputCallback, odometry::OutputSink *)>;

/// Both return the factory installed before.
RecorderFactory setRecorderFactory(RecorderFactory factory);
ControlFactory setControlFactory(ControlFactory factory);

std::unique_ptr<recorder::Recorder> makeRecorder(const std::string &folder, const odometry::Parameters &parameters);
std::unique_ptr<odometry::Control> makeControl(const odometry::Parameters &parameters,
                                               OdometryOutputCallback callback, odometry::OutputSink *outputSink);

}  // namespace api

#endif

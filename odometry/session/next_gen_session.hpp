#ifndef LUMORIX_ODOMETRY_NEXT_GEN_SESSION_HPP
#define LUMORIX_ODOMETRY_NEXT_GEN_SESSION_HPP

// The second back end (`useNextGenBackEnd`): a back end whose estimation
// engine comes from the SLAM module. This build has no such engine: with
// `useSlam` the first sample is fatal ("Not built with support"); without it
// the back end processes nothing and delivers no outputs. What works without
// the engine is built: the status line, the initial pose, triggers (ignored
// with a warning), external poses (queued) and the debug hooks.
//
// The operations that need the filter state of the first back end (bias
// locking, conditioning, covariances) warn once and do nothing, or give
// empty matrices, since public calls reach them.

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/back_end.hpp"
#include "odometry/tracks/output.hpp"
#include "odometry/tracks/vio_adapter.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {

/// What a rebuild hands from one second-back-end session to the next.
struct NextGenResources {
    const Parameters *parameters = nullptr;
    OutputSink *outputSink = nullptr;
    DebugAPI *debugApi = nullptr;
    Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
    /// w, x, y, z; all zero until set.
    Eigen::Vector4d initialOrientation = Eigen::Vector4d::Zero();
    /// The engine's working state, as far as the status line reads it.
    Output lastOutput;
    int frameNumber = -1;
    std::vector<tracker::Feature> keyPoints;
};

/// The second back end's view of its last output for the tracker and the
/// point-cloud handler.
class NextGenVioAdapter : public VioAdapter {
public:
    /// The current pose becomes the only trail pose, then (position,
    /// orientation w, x, y, z) the current pose.
    virtual void updatePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    /// Copies the output and indexes its point features by track id.
    virtual void setOutput(const Output &output) = 0;

    static std::unique_ptr<NextGenVioAdapter> build(const Output &initial);
};

/// The engine the SLAM module would supply; none exists in this build.
class NextGenEngine {
public:
    virtual ~NextGenEngine() = default;
};

/// Asks for the engine: fatal "Not built with support" with `useSlam`,
/// otherwise null.
std::unique_ptr<NextGenEngine> requestNextGenEngine(const Parameters &parameters);

class NextGenSession : public BackEnd {
public:
    static std::unique_ptr<BackEnd> create(std::unique_ptr<NextGenResources> resources);
    /// Hands the resources over to a rebuilt session.
    virtual std::unique_ptr<NextGenResources> releaseResources() = 0;
};

}  // namespace odometry

#endif

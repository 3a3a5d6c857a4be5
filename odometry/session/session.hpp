#ifndef LUMORIX_ODOMETRY_SESSION_HPP
#define LUMORIX_ODOMETRY_SESSION_HPP

// The filter back end: the object the odometry control hands every
// synchronised sample to. It owns the inertial filter, the track store, the
// visual update, the stereo initialisation, the external-pose and GNSS states,
// the tracker control, the VIO adapter, the tracking-quality estimator, the
// duplicate-frame check, the stationarity detector, the coordinate
// transformer, the point-cloud handler and the SLAM handler.
//
// A reset replaces the whole session; what outlives it (the parameter record,
// the output processor, the debug hooks and the pools of objects that outputs
// and SLAM may still hold) lives in SessionResources and is handed over.
//
// A session has no locks: it is built, used and destroyed on the thread that
// processes samples.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/back_end.hpp"
#include "odometry/tracks/output.hpp"
#include "slam/records/mapper_output_sink.hpp"
#include "slam/records/slam.hpp"
#include "util/allocator.hpp"

namespace odometry {

class EKF;

/// Makes a session's SLAM back end from the parameters and the mapper output sink.
using SlamFactory = std::function<std::unique_ptr<slam::Slam>(const Parameters &, slam::MapperOutputSink &)>;

/// What survives a back-end rebuild.
struct SessionResources {
    explicit SessionResources(const Parameters &parameters) : parameters(&parameters) {}
    const Parameters *parameters;
    /// Handed to SLAM; may be null.
    OutputSink *outputSink = nullptr;
    /// Null until connectDebugAPI; kept across rebuilds.
    DebugAPI *debugApi = nullptr;
    /// The output point clouds.
    util::Allocator<std::vector<PointFeature>> pointCloudPool{"session point cloud"};
    /// The key-frame inputs handed to SLAM; an old session's SLAM may still
    /// hold some while a rebuilt session takes new ones.
    util::Allocator<slam::Slam::Input> slamInputs{"SLAM input store"};
    /// Makes the SLAM back end of a session with `useSlam`; empty for
    /// slam::Slam::create. Tests put their own SLAM here.
    SlamFactory slamFactory;
    /// The maps the sessions' SLAM back ends saved at `mapSavePath` so far:
    /// each rebuilt session's SLAM makes a map of its own, a segment of the
    /// whole, which must not replace an earlier one.
    slam::MapSegments mapSegments;
};

/// The SLAM factory that BackEnd::build and BackEnd::rebuild put into the
/// resources they make (empty, the default: slam::Slam::create). Tests that
/// drive whole sessions through the public interface wrap or replace the SLAM
/// back end here. Returns the factory installed before. Install it before
/// building sessions, not while one is being built.
SlamFactory setDefaultSlamFactory(SlamFactory factory);

/// Maps the filter's poses and points into the output frame. SLAM alignment
/// updates the two corrections; both start as the identity.
class CoordinateTransformer {
public:
    explicit CoordinateTransformer(const Parameters &parameters);
    ~CoordinateTransformer();

    /// Copies the inertial state of `ekf` into the output filter and applies
    /// the pose correction to it.
    void syncFromFilter(const EKF &ekf);
    /// Aligns with a SLAM result from one key frame's world-to-camera
    /// matrices in odometry (V) and map (S) coordinates: the pose correction
    /// becomes V⁻¹·S and the point transform S⁻¹·V, unless the new point
    /// transform moves the key frame's camera centre by no more than
    /// `slamAlignmentUpdateDistance`, which keeps both.
    void updateFromSlam(const Eigen::Matrix4d &odometryWorldToCamera, const Eigen::Matrix4d &mapWorldToCamera);
    /// X · poseCorrection.
    Eigen::Matrix4d correctPose(const Eigen::Matrix4d &worldToCamera) const;
    const EKF &outputFilter() const { return *outputFilter_; }

    /// Output poses are the filter's poses premultiplied by its inverse.
    Eigen::Matrix4d poseCorrection = Eigen::Matrix4d::Identity();
    /// Applied to every output point.
    Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
    /// The primary frame's IMU-to-camera matrix, refreshed on every frame.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    bool imuToCameraKnown = false;
    util::Allocator<Output::PoseTrail> trailPool{"coordinate transformer pose trail"};

private:
    std::unique_ptr<Parameters> outputParameters_;
    std::unique_ptr<EKF> outputFilter_;
    Eigen::VectorXd stateMean_;
    Eigen::MatrixXd stateCovariance_;
};

/// The filter back end. Built only through BackEnd::build and BackEnd::rebuild.
class Session : public BackEnd {
public:
    /// Which optional members exist (switched-off members are null).
    struct Members {
        bool ekfInit = false;
        bool externalPoseState = false;
        bool gnssState = false;
        bool duplicateFrameCheck = false;
    };
    virtual Members members() const = 0;
    /// The resources; null once a rebuild has taken them over.
    virtual const SessionResources *resources() const = 0;
    /// Takes the resources out (the session keeps none).
    virtual std::unique_ptr<SessionResources> releaseResources() = 0;

    /// A session over `resources`.
    static std::unique_ptr<Session> create(std::unique_ptr<SessionResources> resources);
};

}  // namespace odometry

#endif
